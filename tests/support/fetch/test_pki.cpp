/*
 * Builds a certificate authority and server certificates in memory with OpenSSL. The constructor
 * makes the CA key and its self-signed certificate and writes the certificate to ca_file_; issue
 * makes a new key per call and signs its certificate with the CA key. Both take the same path:
 * make_cert fills the fields, add_extension adds the extensions, and X509_sign comes last because
 * the signature covers them all.
 */
#include "tests/support/fetch/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace kestrane::testing {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Takes the value in OpenSSL's configuration syntax. The context supplies the certificates that
// some values are computed from: "hash" is derived from the public key of cert, which must
// therefore be set already.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must free. A null issuer makes it name itself as
// the issuer.
X509* make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial within 63 bits, so its DER form needs no extra leading zero byte: a first
  // byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starts an hour back, so a clock running slightly behind still accepts it, and ends a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted and loads with no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestPki::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestPki::TestPki() : impl_(new Impl) {
  impl_->key = EVP_EC_gen("P-256");
  require(impl_->key != nullptr, "CA key");
  impl_->cert = make_cert(impl_->key, "Kestrane Test CA", nullptr, nullptr);
  add_extension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  require(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA signature");
  ca_file_ = dir_ / "test-ca.pem";
  std::ofstream(ca_file_) << pem_of(impl_->cert);
}

TestPki::~TestPki() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

TlsIdentity TestPki::issue(const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "server key");
  std::string common_name = dns_names.empty() ? "server" : dns_names.front();
  X509* cert = make_cert(key, common_name, impl_->cert, impl_->key);
  std::string san;
  for (const std::string& name : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + name);
  for (const std::string& ip : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_extension(cert, impl_->cert, NID_subject_alt_name, san);
  require(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "server signature");
  TlsIdentity identity{pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace kestrane::testing
