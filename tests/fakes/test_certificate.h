#pragma once

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace orvi::testing {

// A certificate authority of the test's own and a server certificate it
// signed, made when the object is made (valid from a minute ago for a day)
// and kept as PEM files in a temporary folder, removed at the end. A client
// that trusts ca_file() accepts the server certificate for exactly `names`.
// Throws std::runtime_error when OpenSSL fails.
class TestCertificate {
 public:
  // Each name is a DNS name or an IP address ("127.0.0.1").
  explicit TestCertificate(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

  // The authority's certificate.
  const std::string& ca_file() const { return ca_file_; }
  // The server's certificate and its private key.
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace orvi::testing
