// The cluster proves itself before anyone sends it the password. At its first start (or the first
// start of a version that brings this) the cluster gets a certificate authority of its own and a
// server key signed by it, all inside the cluster folder; the authority's key never leaves it. The
// server speaks TLS with that key, and every child checks it against the authority (verify-full,
// channel binding) before the password goes out: an account that takes port 5437 while the cluster
// is down gets nothing.
//
// The certificates carry no meaningful validity window: the authority is the cluster's own and
// vouches for one key, so a window gains nothing, while a clock that is behind (a dead CMOS
// battery before network time, a date set by hand) would make every client refuse the server and
// stop the till. They are valid from 1950 to the end of 9999, and a set made with a window is
// signed again (same keys) at the next start.
#include <glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <utility>

#include "AppProc.hpp"
#include "Backup.hpp"
#include "Handle.hpp"
#include "StackInternal.hpp"

namespace Stack {
namespace {

using Key = App::Handle<EVP_PKEY, EVP_PKEY_free>;
using Cert = App::Handle<X509, X509_free>;
using Bio = App::Handle<BIO, BIO_free_all>;

// The certificates' validity, whatever the machine's clock says (X.509's earliest and latest dates).
const char* validFrom = "19500101000000Z";
const char* validUntil = "99991231235959Z";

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
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), validFrom) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), validUntil) != 1 ||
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

std::string dirOf() {
  return pgData() + "/";
}

Cert readCert(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key readKey(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A certificate of the cluster as this version makes it: valid from validFrom to validUntil.
bool timeless(X509* cert) {
  App::Handle<ASN1_TIME, ASN1_TIME_free> from(ASN1_TIME_new()), until(ASN1_TIME_new());
  return cert && from && until && ASN1_TIME_set_string_X509(from.get(), validFrom) == 1 &&
         ASN1_TIME_set_string_X509(until.get(), validUntil) == 1 &&
         ASN1_TIME_compare(X509_get0_notBefore(cert), from.get()) == 0 &&
         ASN1_TIME_compare(X509_get0_notAfter(cert), until.get()) == 0;
}

App::Failure tlsFailure(const std::string& why) {
  return App::fail(
      "Yerel veritabanının TLS anahtarı hazırlanamadı.\n\nVeritabanı günlüğü: " + App::support() + "/pg.log",
      "veritabanı TLS anahtarı hazırlanamadı: " + why);
}

std::string keyPem(EVP_PKEY* k) {
  return pem([k](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string certPem(X509* c) {
  return pem([c](BIO* b) { return PEM_write_bio_X509(b, c); });
}

// The authority's and the server's certificates for the two keys, written; the authority's last:
// its presence says the set is complete.
App::Result<void> issue(EVP_PKEY* caKey, EVP_PKEY* serverKey) {
  auto ca = makeCert(caKey, "Borvek Rare veritabani yetkilisi", nullptr, caKey, true);
  if (!ca) return tlsFailure(ca.failure().detail);
  auto server = makeCert(serverKey, "127.0.0.1", ca.value().get(), caKey, false);
  if (!server) return tlsFailure(server.failure().detail);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{serverCertName, certPem(server.value().get())},
                                   {"borvek-ca.crt", certPem(ca.value().get())}})
    if (auto saved = save(name, text); !saved) return tlsFailure(saved.failure().detail);
  return {};
}

// A set made by an earlier version, whose certificates start a day before they were made: signed
// again with the same keys.
// False when the set cannot be signed again (its keys unreadable): it is then made anew.
bool reissue() {
  Key caKey = readKey(dirOf() + caKeyName), serverKey = readKey(dirOf() + serverKeyName);
  if (!caKey || !serverKey) return false;
  if (auto issued = issue(caKey.get(), serverKey.get()); !issued) {
    App::log(issued.failure().detail);
    return false;
  }
  App::log("veritabanının TLS sertifikaları saatten bağımsız olarak yeniden imzalandı (anahtarlar aynı)");
  return true;
}

// A server of the cluster that already runs (left by an earlier run) reads its new files.
void reloadRunning() {
  if (portOpen(pgPort))
    if (auto r = App::run(pgBin() + "/pg_ctl", {"reload", "-D", pgData()}, "pg_ctl reload", {}, std::nullopt, 15, true);
        !r)
      App::log(r.failure().detail);
}

}  // namespace

std::string pgCaFile() {
  return pgData() + "/borvek-ca.crt";
}

std::string pgServerOptions() {
  return "-p " + std::to_string(pgPort) +
         " -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c jit=off -c ssl=on -c ssl_cert_file='" +
         serverCertName + "' -c ssl_key_file='" + serverKeyName + "'" + Backup::serverOptions();
}

bool serverHasTls(std::string_view postmasterOpts) {
  return postmasterOpts.find("\"ssl=on\"") != std::string_view::npos ||
         postmasterOpts.find(" ssl=on") != std::string_view::npos;
}

App::Env pgClientEnv() {
  return {{"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", pgCaFile()}, {"PGCHANNELBINDING", "require"}};
}

App::Result<void> clusterTls() {
  const std::string dir = dirOf();
  if (App::exists(pgCaFile()) && App::exists(dir + serverCertName) && App::exists(dir + serverKeyName)) {
    Cert ca = readCert(pgCaFile()), server = readCert(dir + serverCertName);
    if (timeless(ca.get()) && timeless(server.get())) return {};
    if (reissue()) {
      reloadRunning();
      return {};
    }
  }
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return tlsFailure("anahtar üretilemedi");
  // without the authority's certificate the set counts as unmade: a set cut off halfway is made again
  std::error_code ec;
  std::filesystem::remove(pgCaFile(), ec);
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{caKeyName, keyPem(caKey.get())}, {serverKeyName, keyPem(serverKey.get())}})
    if (auto saved = save(name, text); !saved) return tlsFailure(saved.failure().detail);
  if (auto issued = issue(caKey.get(), serverKey.get()); !issued) return issued;
  App::log("veritabanı için TLS anahtarı ve yetkili sertifikası yapıldı");
  reloadRunning();
  return {};
}

}  // namespace Stack
