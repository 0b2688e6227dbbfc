// Signature check of update packages: keys and signatures made here with OpenSSL, hostile
// encodings, and the Wycheproof ECDSA P-256 / SHA-256 vectors.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "UpdaterInternal.hpp"
#include "support.hpp"

using testsupport::waitForLog;

namespace {

const std::string noKeyLine = "Güncelleme açık anahtarı pakette yok, kurulum reddedildi";
const std::string refused = "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı.";

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key newKey(const char* type, const char* param = nullptr) {
  if (param) return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type, param));
  if (std::string(type) == "RSA") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t(2048)));
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string publicPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string privatePem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// DER signature of SHA-256(data).
std::string signDer(EVP_PKEY* k, std::string_view data) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, k);
  size_t n = 0;
  EVP_DigestSign(c, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(n, '\0');
  EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(c);
  sig.resize(n);
  return sig;
}

std::string derToRaw(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(s);
  return raw;
}

std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string flipBit(std::string s, size_t byte, int bit) {
  s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
  return s;
}

}  // namespace

class UpdaterVerify : public ::testing::Test {
 protected:
  Key key = newKey("EC", "P-256");
  std::string pem = publicPem(key.get());
  std::string package = std::string("PK\x03\x04 paket içeriği ") + std::string(100000, 'x');
  std::string der = signDer(key.get(), package);
  std::string raw = derToRaw(der);

  bool ok(std::string_view pkg, std::string_view sig) { return Updater::verifyWith(pem, pkg, sig).ok(); }
};

TEST_F(UpdaterVerify, rawAndDerSignaturesOfThePackageVerify) {
  EXPECT_EQ(raw.size(), 64u);
  EXPECT_TRUE(ok(package, b64(raw)));
  EXPECT_TRUE(ok(package, b64(der)));
  // an empty package can be signed too
  EXPECT_TRUE(ok("", b64(signDer(key.get(), ""))));
}

TEST_F(UpdaterVerify, anyChangeIsRefused) {
  std::string midDer = b64(der), midRaw = b64(raw);
  struct Case {
    std::string what, pkg, sig;
  } cases[] = {
      {"package: first bit", flipBit(package, 0, 0), b64(raw)},
      {"package: a middle bit", flipBit(package, package.size() / 2, 5), b64(der)},
      {"package: last bit", flipBit(package, package.size() - 1, 7), b64(raw)},
      {"package: a byte more", package + "x", b64(raw)},
      {"package: a byte less", package.substr(0, package.size() - 1), b64(der)},
      {"raw: r bit", package, b64(flipBit(raw, 3, 1))},
      {"raw: s bit", package, b64(flipBit(raw, 60, 6))},
      {"der: s bit", package, b64(flipBit(der, der.size() - 2, 0))},
      {"raw: 63 bytes", package, b64(raw.substr(0, 63))},
      {"raw: 65 bytes", package, b64(raw + '\0')},
      {"raw: 65 bytes, leading zero", package, b64(std::string(1, '\0') + raw)},
      {"raw: zeros", package, b64(std::string(64, '\0'))},
      {"raw: r and s swapped", package, b64(raw.substr(32) + raw.substr(0, 32))},
      {"der: trailing byte", package, b64(der + '\0')},
      {"der: trailing signature", package, b64(der + der)},
      {"der: cut", package, b64(der.substr(0, der.size() - 1))},
      {"der: long-form length", package, b64(std::string("\x30\x81", 2) + static_cast<char>(der[1]) + der.substr(2))},
      {"empty signature", package, ""},
      {"base64: line break", package, midDer.substr(0, 20) + "\n" + midDer.substr(20)},
      {"base64: trailing line break", package, midRaw + "\n"},
      {"base64: space", package, midRaw.substr(0, 8) + " " + midRaw.substr(8)},
      {"base64: no padding", package, midRaw.substr(0, midRaw.find('='))},
      {"base64: URL alphabet", package,
       [&] {
         std::string s = midRaw;
         for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return s == midRaw ? std::string("-") + s.substr(1) : s;
       }()},
      {"signature of other bytes", package, b64(signDer(key.get(), "başka"))},
  };
  for (const auto& c : cases) {
    auto verified = Updater::verifyWith(pem, c.pkg, c.sig);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.failure(), App::fail(refused)) << c.what;  // the same words, whatever was wrong
  }
}

TEST_F(UpdaterVerify, onlyTheShippedP256KeyCounts) {
  Key other = newKey("EC", "P-256");
  EXPECT_FALSE(Updater::verifyWith(publicPem(other.get()), package, b64(raw)));
  EXPECT_FALSE(Updater::verifyWith(publicPem(other.get()), package, b64(der)));

  Key p384 = newKey("EC", "P-384");
  Key rsa = newKey("RSA");
  Key ed = newKey("ED25519");
  std::string p384Sig = b64(signDer(p384.get(), package));
  struct Case {
    std::string what, pem, sig;
  } cases[] = {
      {"P-384 key, its own signature", publicPem(p384.get()), p384Sig},
      {"RSA key", publicPem(rsa.get()), b64(raw)},
      {"Ed25519 key", publicPem(ed.get()), b64(raw)},
      {"private key instead of the public one", privatePem(key.get()), b64(raw)},
      {"empty file", "", b64(raw)},
      {"not PEM", "anahtar", b64(raw)},
      {"PEM with a broken body",
       [&] {
         std::string s = pem;
         s[40] = s[40] == 'A' ? 'B' : 'A';
         s[41] = '*';
         return s;
       }(),
       b64(raw)},
      {"PEM cut short", pem.substr(0, pem.size() / 2), b64(raw)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Updater::verifyWith(c.pem, package, c.sig)) << c.what;
}

TEST_F(UpdaterVerify, keyFileOfTheBundle) {
  namespace fs = std::filesystem;
  std::string file = App::res() + "/update.pub";
  fs::create_directories(App::res());
  std::ofstream(file, std::ios::binary) << pem;
  EXPECT_TRUE(Updater::verify(package, b64(raw)));
  EXPECT_FALSE(Updater::verify(flipBit(package, 7, 3), b64(raw)));

  // a file that is not UTF-8 text counts as unreadable; a missing or unreadable key is named in
  // the failure's detail for the log, which the check writes (the signature check logs nothing)
  auto before = testsupport::logLines().size();
  std::ofstream(file, std::ios::binary) << pem << "\xff\xfe";
  auto unreadable = Updater::verify(package, b64(raw));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.failure(), App::fail(refused, noKeyLine));

  fs::remove(file);
  auto missing = Updater::verify(package, b64(raw));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure(), App::fail(refused, noKeyLine));
  // a wrong key is refused with nothing more to say
  std::ofstream(file, std::ios::binary) << publicPem(newKey("EC", "P-256").get());
  auto wrong = Updater::verify(package, b64(raw));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure(), App::fail(refused));
  EXPECT_EQ(testsupport::logLines().size(), before);
  fs::remove(file);
}

// Wycheproof: DER-encoded ("EcdsaVerify") and raw r‖s ("EcdsaP1363Verify") signatures, each with
// the key of its group, through the same Base64 entry point as a feed's signature.
TEST(UpdaterWycheproof, vectors) {
  for (std::string name : {"ecdsa_secp256r1_sha256_test.json", "ecdsa_secp256r1_sha256_p1363_test.json"}) {
    std::ifstream in(std::string(RARE_SOURCE_DIR) + "/tests/data/wycheproof/" + name);
    ASSERT_TRUE(in) << name;
    auto doc = nlohmann::json::parse(in);
    for (const auto& group : doc["testGroups"]) {
      std::string pem = group["publicKeyPem"];
      for (const auto& t : group["tests"]) {
        std::string result = t["result"];
        ASSERT_NE(result, "acceptable") << name << " #" << t["tcId"];
        bool got = Updater::verifyWith(pem, unhex(t["msg"]), b64(unhex(t["sig"]))).ok();
        EXPECT_EQ(got, result == "valid") << name << " #" << t["tcId"] << " " << t["comment"].get<std::string>();
      }
    }
  }
}
