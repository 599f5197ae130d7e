// ZV_CORBA::TlsLoader: TLS for a program of the platform, on demand.
//
// omniORB's TLS transport (libomnisslTP4) warns at every start of a process
// that loads it without credentials, so programs that may or may not talk
// TLS do not link it: when they are given TLS files, TlsLoader loads
// libzv_tls.so (which brings the transport) and installs the files as the
// process's credentials, before the first ORB_init:
//
//   ZV_CORBA::TlsFiles files = ZV_CORBA::take_tls_arguments(argc, argv);
//   if (files.any()) ZV_CORBA::TlsLoader::install(files);  // throws TlsError
//   orb = ZV_CORBA::ORB_init(argc, argv, ...);             // endpoint giop:ssl:...
//
// A program that always talks TLS may link zv_tls and use
// ZV_TLS::TlsCredentials::install directly.
//
// Not thread-safe: used while the program starts, before omniORB runs.
#ifndef ZV_ORB_TLS_LOADER_H
#define ZV_ORB_TLS_LOADER_H

#include <stdexcept>
#include <string>

namespace ZV_CORBA {

// The environment variable that may hold the private key's password (read
// when no password file is named).
constexpr const char* kTlsKeyPasswordVariable = "ZV_OTS_TLS_KEY_PASSWORD";

// Where a program's TLS credentials are. Empty means not given.
struct TlsFiles {
  std::string cert_file;          // --tls-cert: PEM certificate, then its chain
  std::string key_file;           // --tls-key: PEM private key, possibly encrypted
  std::string ca_file;            // --tls-ca: PEM certificates of the trusted CA
  std::string key_password_file;  // --tls-key-password-file: its first line is the password

  // Whether any of the files is named.
  bool any() const {
    return !cert_file.empty() || !key_file.empty() || !ca_file.empty() ||
           !key_password_file.empty();
  }
};

// TLS credentials that cannot be used, or TLS that cannot be loaded. what()
// is one line naming the option and the file, never the password.
class TlsError : public std::runtime_error {
 public:
  explicit TlsError(const std::string& what);
  ~TlsError() override;
};

// Takes --tls-cert FILE, --tls-key FILE, --tls-ca FILE and
// --tls-key-password-file FILE (or OPTION=FILE) out of argv[1..argc) and
// returns them; the other arguments keep their order, argc is lowered and
// argv[argc] set to null. Throws TlsError for an option without a value.
TlsFiles take_tls_arguments(int& argc, char** argv);

class TlsLoader {
 public:
  // Loads libzv_tls.so and calls ZV_TLS::TlsCredentials::install(files)
  // there: the files are checked (see TlsCredentials) and become the
  // credentials of omniORB's TLS transport for the rest of the process,
  // with peer certificates required and verified against the CA. Call
  // before the process's first ORB_init, at most once. Throws TlsError.
  static void install(const TlsFiles& files);
};

}  // namespace ZV_CORBA

#endif
