// ZV_Test::TestCertificates: a throw-away CA and certificates for TLS
// tests, made with the openssl command into a temporary directory (removed
// with the object). Every key is EC P-256 and unencrypted unless named so.
//
//   ca.pem, ca.key                 the CA the service trusts
//   other-ca.pem                   a CA nobody trusts
//   server.pem, server.key         the service's certificate, signed by ca
//   server-encrypted.key           server.key under the password in password.txt
//   password.txt, wrong-password.txt
//   client.pem, client.key         a client's certificate, signed by ca
//   stranger.pem, stranger.key     signed by other-ca
//   expired.pem, expired.key       signed by ca, expired yesterday
//   NAME-keycert.pem               NAME.key then NAME.pem, as omniORB's
//                                  -ORBsslKeyFile reads them
#ifndef ZV_TESTS_SUPPORT_TEST_CERTIFICATES_H
#define ZV_TESTS_SUPPORT_TEST_CERTIFICATES_H

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ZV_Test {

class TestCertificates {
 public:
  // The key password of server-encrypted.key (in password.txt).
  static constexpr const char* kPassword = "s3cret-pw";
  static constexpr const char* kWrongPassword = "not-the-pw";

  // Makes every file listed above; throws std::runtime_error (with the
  // openssl output) when openssl fails.
  TestCertificates();

  // The full path of one of the files.
  std::string file(const std::string& name) const { return m_dir.file(name); }
  const std::string& dir() const { return m_dir.path(); }

  // The daemon's or simple_client's TLS options for the certificate NAME
  // (NAME.pem, NAME.key) and the CA ca.pem.
  std::vector<std::string> options(const std::string& name) const;

 private:
  TempDir m_dir;
};

}  // namespace ZV_Test

#endif
