// A throw-away certificate authority for the TLS tests: a CA, a server certificate for
// 127.0.0.1 and a client certificate, written as PEM files into a test's own folder.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "tests/protocolclient/protocol_client.h"

namespace kvproto {
namespace {

// Null when the generation fails; the caller frees the key.
EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// Builds the extension from its textual value, with the issuer and the certificate as context and
// no configuration database. X509_add_ext stores a copy, so the extension is freed here whether or
// not it was added.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns a signed certificate that the caller frees, or null. With a null issuer it is
// self-signed: its own subject becomes the issuer name, and issuerKey must then be its own key.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
               bool ca, const char* san) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour back keeps the certificate valid for a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // For a self-signed certificate this copies the name just filled in, so the CN has to be set
  // before it.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  // The signature covers the extensions, so they all go in before X509_sign.
  bool ok = AddExt(c, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) ok = ok && AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) ok = ok && AddExt(c, iss, NID_subject_alt_name, san);
  if (!ok || X509_sign(c, issuerKey, EVP_sha256()) == 0) {
    X509_free(c);
    return nullptr;
  }
  return c;
}

bool WriteCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, c) == 1;
  std::fclose(f);
  return ok;
}

// With no cipher and no passphrase callback the key is written as plain PEM, so a test peer loads
// it without a prompt.
bool WriteKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

// Fills in the six paths first, so they are set in out even when false is returned. The folder
// must exist; files of the same names are overwritten, and why may be null.
bool MakeTestPki(const std::string& dir, TestPki* out, std::string* why) {
  out->caCert = dir + "/ca.pem";
  out->caKey = dir + "/ca.key";
  out->serverCert = dir + "/server.pem";
  out->serverKey = dir + "/server.key";
  out->clientCert = dir + "/client.pem";
  out->clientKey = dir + "/client.key";
  EVP_PKEY* caKey = NewKey();
  EVP_PKEY* srvKey = NewKey();
  EVP_PKEY* cliKey = NewKey();
  // A failure travels on as null: without caKey there is no ca, without ca neither srv nor cli,
  // and ok ends up false.
  X509* ca = caKey ? MakeCert(caKey, "kelvard test CA", nullptr, caKey, 1, true, nullptr) : nullptr;
  X509* srv = (ca && srvKey) ? MakeCert(srvKey, "127.0.0.1", ca, caKey, 2, false, "IP:127.0.0.1")
                             : nullptr;
  X509* cli = (ca && cliKey) ? MakeCert(cliKey, "127.0.0.1", ca, caKey, 3, false, "IP:127.0.0.1")
                             : nullptr;
  // The chain stops at the first failed write; files already written stay in the folder.
  bool ok = ca && srv && cli && WriteCert(out->caCert, ca) && WriteKey(out->caKey, caKey) &&
            WriteCert(out->serverCert, srv) && WriteKey(out->serverKey, srvKey) &&
            WriteCert(out->clientCert, cli) && WriteKey(out->clientKey, cliKey);
  // The X509 and EVP_PKEY free functions accept null, so one clean-up serves success and any
  // partial failure.
  X509_free(ca);
  X509_free(srv);
  X509_free(cli);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(cliKey);
  if (!ok && why) *why = "could not make the test certificates";
  return ok;
}

}  // namespace kvproto
