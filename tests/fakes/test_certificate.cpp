/*
 * Builds a two-level certificate chain with OpenSSL and writes it as PEM files. The constructor
 * makes a self-signed authority, then a server certificate signed with the authority's key, and
 * saves both certificates and the server's key; the authority's key is not written and is freed
 * when the constructor returns. Failures go through check(), which throws, and the smart pointers
 * free the OpenSSL objects on the way out.
 */
#include "fakes/test_certificate.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvi::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates to derive values from: "hash" is computed from
  // the subject's public key, and "keyid" is taken from the issuer's key identifier. So newCert
  // sets the key first, and the authority gets its identifier before the server certificate refers
  // to it.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), X509_EXTENSION_free);
  // X509_add_ext stores a copy, so `ext` still has to be freed here; -1 appends it at the end.
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "an extension");
}

Cert newCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

void writePem(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), std::fclose);
  check(f != nullptr && PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
}

void writePem(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), std::fclose);
  // Without a cipher the key is written unencrypted, so a server can load it with no passphrase.
  check(f != nullptr &&
            PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
}

std::string altNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) {
    boost::system::error_code not_ip;
    boost::asio::ip::make_address(n, not_ip);
    if (!list.empty()) list += ",";
    list += (not_ip ? "DNS:" : "IP:") + n;
  }
  return list;
}

}  // namespace

TestCertificate::TestCertificate(const std::vector<std::string>& names)
    : ca_file_(dir_.Sub("ca.pem")),
      cert_file_(dir_.Sub("cert.pem")),
      key_file_(dir_.Sub("key.pem")) {
  // Guards names.front() below, which is undefined on an empty vector.
  if (names.empty()) throw std::invalid_argument("test certificate: no names");

  Key ca_key = newKey();
  Cert ca = newCert(ca_key.get(), "Orvi Test Authority", 1);
  // Issuer and subject are the same name, as a self-signed root needs.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's length, hence the test for more than zero.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  Key key = newKey();
  // The first name also becomes the common name; the serial differs from the authority's, since
  // both have the same issuer.
  Cert cert = newCert(key.get(), names.front(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ca.get(), NID_subject_alt_name, altNames(names));
  addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the certificate");

  writePem(ca_file_, ca.get());
  writePem(cert_file_, cert.get());
  writePem(key_file_, key.get());
}

}  // namespace orvi::testing
