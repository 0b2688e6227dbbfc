// Signature check of update packages: ECDSA P-256 over SHA-256 under the shipped key.
#include <glib.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "App.hpp"
#include "Handle.hpp"
#include "UpdaterInternal.hpp"

namespace Updater {

namespace {

using Key = App::Handle<EVP_PKEY, EVP_PKEY_free>;
using KeyCtx = App::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bio = App::Handle<BIO, BIO_free_all>;
using Sig = App::Handle<ECDSA_SIG, ECDSA_SIG_free>;

// What the cashier is told of any signature that does not verify.
const std::string refused = "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı.";

// A P-256 public key from PEM text (SubjectPublicKeyInfo), none otherwise.
Key p256Key(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem has to outlive the parse.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = "";
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return nullptr;
  // OpenSSL's name for P-256. An EC key on another curve, such as secp384r1, is refused here.
  if (std::string_view(group, len) != "prime256v1") return nullptr;
  return key;
}

// r‖s (32 bytes each, big-endian) in DER form.
std::optional<std::string> rawToDer(std::string_view raw) {
  // Reads 64 bytes without a length check of its own; verifyDigest calls it only for a signature
  // of exactly that size.
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On every failure path they are still
  // ours to free, and BN_free ignores null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it is copied into out and released with
  // OPENSSL_free.
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// OpenSSL accepts only strict DER here: no other encoding, no trailing bytes.
bool verifyDer(EVP_PKEY* key, const unsigned char* digest, std::string_view der) {
  // The digest is already computed, so naming SHA-256 only fixes the expected length of 32 bytes;
  // nothing is hashed again. EVP_PKEY_verify gives 0 for a mismatch and may give a negative number
  // for an error, hence the comparison with 1.
  KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest, 32) == 1;
}

}  // namespace

struct Sha256::Ctx {
  App::Handle<EVP_MD_CTX, EVP_MD_CTX_free> md{EVP_MD_CTX_new()};
  bool ready = false;
};

Sha256::Sha256() : ctx(std::make_unique<Ctx>()) {
  ctx->ready = ctx->md && EVP_DigestInit_ex(ctx->md.get(), EVP_sha256(), nullptr) == 1;
}

// Defined here, where Ctx is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

App::Result<void> Sha256::add(const void* data, size_t size) {
  if (!ctx->ready) return App::fail("SHA-256 hazırlanamadı");
  if (EVP_DigestUpdate(ctx->md.get(), data, size) != 1) return App::fail("SHA-256 hesaplanamadı");
  return {};
}

// Call it once, after the last add: finalising closes the context and nothing here initialises it
// again. The result is the 32 raw bytes that verifyDigest expects, not hex text.
App::Result<std::string> Sha256::finish() {
  if (!ctx->ready) return App::fail("SHA-256 hazırlanamadı");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx->md.get(), digest, &len) != 1 || len != 32) return App::fail("SHA-256 hesaplanamadı");
  return std::string(reinterpret_cast<char*>(digest), len);
}

App::Result<void> verifyDigest(const std::optional<std::string>& pem, std::string_view digest,
                               std::string_view signature) {
  // An exception, such as a failed allocation, also ends as a refusal, so success is returned only
  // after a signature has verified.
  try {
    if (!pem || !g_utf8_validate(pem->data(), static_cast<gssize>(pem->size()), nullptr))
      return App::fail(refused, "Güncelleme açık anahtarı pakette yok, kurulum reddedildi");
    Key key = p256Key(*pem);
    auto sig = App::base64(signature);
    bool ok = false;
    if (key && sig && digest.size() == 32) {
      auto d = reinterpret_cast<const unsigned char*>(digest.data());
      // 64 bytes suggests bare r‖s, since DER adds headers: two full 32-byte numbers take 2 + 34 +
      // 34 = 70 bytes. Short numbers can still bring DER down to 64, so the bytes are tried as DER
      // too when the first reading fails.
      if (sig->size() == 64)
        if (auto der = rawToDer(*sig)) ok = verifyDer(key.get(), d, *der);
      if (!ok) ok = verifyDer(key.get(), d, *sig);
    }
    // Failed parses and checks leave entries in OpenSSL's per-thread error queue, which later
    // calls on this thread could mistake for their own.
    ERR_clear_error();
    if (!ok) return App::fail(refused);
    return {};
  } catch (...) {
    ERR_clear_error();
    return App::fail(refused);
  }
}

App::Result<void> verifyWith(const std::optional<std::string>& pem, std::string_view package,
                             std::string_view signature) {
  unsigned char digest[32];
  unsigned int len = 0;
  std::string d;
  // If hashing fails, d stays empty and verifyDigest refuses it for not being 32 bytes long.
  if (EVP_Digest(package.data(), package.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len == 32)
    d.assign(reinterpret_cast<char*>(digest), len);
  return verifyDigest(pem, d, signature);
}

std::optional<std::string> shippedKey() {
  return App::readFile(App::res() + "/update.pub");
}

App::Result<void> verify(std::string_view package, std::string_view signature) {
  return verifyWith(shippedKey(), package, signature);
}

}  // namespace Updater
