// The cluster proves itself before anyone sends it the password. At its first start (or the first
// start of a version that brings this) the cluster gets a certificate authority of its own and a
// server key signed by it, all inside the cluster folder; the authority's key never leaves it. The
// server speaks TLS with that key, and every child checks it against the authority (verify-full,
// channel binding) before the password goes out: an account that takes port 5437 while the cluster
// is down gets nothing.
#include <glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include "AppProc.hpp"
#include "Handle.hpp"
#include "StackInternal.hpp"

namespace Stack {
namespace {

using Key = App::Handle<EVP_PKEY, EVP_PKEY_free>;
using Cert = App::Handle<X509, X509_free>;
using Bio = App::Handle<BIO, BIO_free_all>;

constexpr long validDays = 36500;  // the cluster outlives the till's hardware

const char* caKeyName = "borvek-ca.key";
const char* serverCertName = "borvek-sunucu.crt";
const char* serverKeyName = "borvek-sunucu.key";

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  App::Handle<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `commonName`, signed by `signer` (itself when issuer is null).
App::Result<Cert> makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* signer, bool authority) {
  const App::Failure failed = App::technical(std::string(commonName) + " sertifikası yapılamadı");
  Cert cert(X509_new());
  if (!cert) return failed;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed;
  serial[0] &= 0x7f;  // a positive number
  App::Handle<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()))) return failed;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), validDays, 0, nullptr) ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Borvek Rare"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                 0) != 1)
    return failed;
  X509* by = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(by)) != 1) return failed;
  bool ok = addExt(cert.get(), by, NID_subject_key_identifier, "hash") &&
            addExt(cert.get(), by, NID_authority_key_identifier, "keyid:always");
  if (authority)
    ok = ok && addExt(cert.get(), by, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExt(cert.get(), by, NID_key_usage, "critical,keyCertSign,cRLSign");
  else
    ok = ok && addExt(cert.get(), by, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), by, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), by, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), by, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return failed;
  return cert;
}

std::string pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Written privately (0600) and in one piece: the server refuses a key others could read.
App::Result<void> save(const std::string& name, const std::string& text) {
  if (text.empty()) return App::technical(name + " PEM biçimine çevrilemedi");
  return App::writeFileAtomic(pgData() + "/" + name, text, 0600);
}

}  // namespace

std::string pgCaFile() {
  return pgData() + "/borvek-ca.crt";
}

std::string pgServerOptions() {
  return "-p " + std::to_string(pgPort) +
         " -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c jit=off -c ssl=on -c ssl_cert_file='" +
         serverCertName + "' -c ssl_key_file='" + serverKeyName + "'";
}

bool serverHasTls(std::string_view postmasterOpts) {
  return postmasterOpts.find("\"ssl=on\"") != std::string_view::npos ||
         postmasterOpts.find(" ssl=on") != std::string_view::npos;
}

App::Env pgClientEnv() {
  return {{"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", pgCaFile()}, {"PGCHANNELBINDING", "require"}};
}

App::Result<void> clusterTls() {
  const std::string dir = pgData() + "/";
  if (App::exists(pgCaFile()) && App::exists(dir + serverCertName) && App::exists(dir + serverKeyName)) return {};
  auto failed = [](const std::string& why) {
    return App::fail(
        "Yerel veritabanının TLS anahtarı hazırlanamadı.\n\nVeritabanı günlüğü: " + App::support() + "/pg.log",
        "veritabanı TLS anahtarı hazırlanamadı: " + why);
  };
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return failed("anahtar üretilemedi");
  auto ca = makeCert(caKey.get(), "Borvek Rare veritabani yetkilisi", nullptr, caKey.get(), true);
  if (!ca) return failed(ca.failure().detail);
  auto server = makeCert(serverKey.get(), "127.0.0.1", ca.value().get(), caKey.get(), false);
  if (!server) return failed(server.failure().detail);
  auto keyPem = [](EVP_PKEY* k) {
    return pem([k](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  };
  auto certPem = [](X509* c) { return pem([c](BIO* b) { return PEM_write_bio_X509(b, c); }); };
  // the authority's certificate last: its presence says the set is complete
  for (const auto& [name, text] : {std::pair<std::string, std::string>{caKeyName, keyPem(caKey.get())},
                                   {serverKeyName, keyPem(serverKey.get())},
                                   {serverCertName, certPem(server.value().get())},
                                   {"borvek-ca.crt", certPem(ca.value().get())}})
    if (auto saved = save(name, text); !saved) return failed(saved.failure().detail);
  App::log("veritabanı için TLS anahtarı ve yetkili sertifikası yapıldı");
  return {};
}

}  // namespace Stack
