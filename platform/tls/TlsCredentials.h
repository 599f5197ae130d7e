// ZV_TLS::TlsCredentials: a program's TLS identity (certificate and private
// key) and the certificate authority it trusts, read from PEM files and
// checked with OpenSSL before omniORB sees them, so that an unusable file is
// reported in one line naming it.
//
// A program that talks TLS through omniORB's giop:ssl transport loads its
// credentials once, before its first ORB_init, and installs them:
//
//   ZV_TLS::TlsCredentials::install(files);    // throws ZV_TLS::TlsError
//   orb = ZV_CORBA::ORB_init(argc, argv, ...); // or CORBA::ORB_init
//
// Not thread-safe: used while the program starts, before omniORB runs.
#ifndef ZV_TLS_TLS_CREDENTIALS_H
#define ZV_TLS_TLS_CREDENTIALS_H

#include <openssl/x509.h>

#include <stdexcept>
#include <string>

namespace ZV_TLS {

// The environment variable that may hold the private key's password (read
// when no password file is named).
constexpr const char* kKeyPasswordVariable = "ZV_OTS_TLS_KEY_PASSWORD";

// Where the credentials are. Empty means not given.
struct TlsFiles {
  std::string cert_file;           // --tls-cert: PEM certificate, then its chain
  std::string key_file;            // --tls-key: PEM private key, possibly encrypted
  std::string ca_file;             // --tls-ca: PEM certificates of the trusted CA
  std::string key_password_file;   // --tls-key-password-file: first line is the password

  // Whether any of the files is named.
  bool any() const {
    return !cert_file.empty() || !key_file.empty() || !ca_file.empty() ||
           !key_password_file.empty();
  }
};

// Credentials that cannot be used. what() is one line naming the option and
// the file, never the password.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes --tls-cert FILE, --tls-key FILE, --tls-ca FILE and
// --tls-key-password-file FILE (or OPTION=FILE) out of argv[1..argc) and
// returns them; the other arguments keep their order, argc is lowered and
// argv[argc] set to null. Throws TlsError for an option without a value.
TlsFiles take_tls_arguments(int& argc, char** argv);

class TlsCredentials {
 public:
  // Reads and checks `files`: the CA file must hold a certificate; a
  // certificate and a key go together (a program without them can still
  // call TLS servers that do not ask for one) and are checked for being
  // readable PEM, for the key's password (from key_password_file, else
  // kKeyPasswordVariable), for matching each other, for the certificate's
  // validity period and for being signed by the CA. Throws TlsError.
  explicit TlsCredentials(const TlsFiles& files);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // Loads `files` and makes them the credentials of omniORB's TLS transport
  // in this process, with peer certificates required and verified against
  // the CA (whatever -ORBsslVerifyMode says). Also initialises OpenSSL so
  // that it frees nothing in an exit handler while omniORB threads still
  // end. Call before the process's first ORB_init (omniORB reads its TLS
  // context once); a second call throws TlsError. The credentials then live
  // as long as the process.
  static void install(const TlsFiles& files);

  // What the constructor read; owned by this object, valid while it lives.
  X509* certificate() const { return m_certificate; }        // null without one
  STACK_OF(X509)* chain() const { return m_chain; }          // may be empty
  EVP_PKEY* private_key() const { return m_key; }            // null without one
  const std::string& ca_file() const { return m_ca_file; }

 private:
  X509* m_certificate = nullptr;
  STACK_OF(X509)* m_chain = nullptr;
  EVP_PKEY* m_key = nullptr;
  std::string m_ca_file;
};

}  // namespace ZV_TLS

#endif
