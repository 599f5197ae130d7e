// ZV_TLS::TlsCredentials: a program's TLS identity (certificate and private
// key) and the certificate authority it trusts, read from PEM files and
// checked with OpenSSL before omniORB sees them, so that an unusable file is
// reported in one line naming it.
//
// A program that talks TLS through omniORB's giop:ssl transport installs
// its credentials once, before its first ORB_init: through
// ZV_CORBA::TlsLoader (which loads this library only then), or, linking
// this library, with
//
//   ZV_TLS::TlsCredentials::install(files);    // throws ZV_CORBA::TlsError
//   orb = ZV_CORBA::ORB_init(argc, argv, ...); // or CORBA::ORB_init
//
// Not thread-safe: used while the program starts, before omniORB runs.
#ifndef ZV_TLS_TLS_CREDENTIALS_H
#define ZV_TLS_TLS_CREDENTIALS_H

#include <openssl/x509.h>

#include <string>

#include "platform/orb/TlsLoader.h"

namespace ZV_TLS {

using ZV_CORBA::TlsError;
using ZV_CORBA::TlsFiles;

class TlsCredentials {
 public:
  // Reads and checks `files`: the CA file must hold a certificate; a
  // certificate and a key go together (a program without them can still
  // call TLS servers that do not ask for one) and are checked for being
  // readable PEM, for the key's password (from key_password_file, else
  // ZV_CORBA::kTlsKeyPasswordVariable), for matching each other, for the
  // certificate's validity period and for being signed by the CA. The
  // password is wiped from memory once the key is read. Initialises
  // OpenSSL without its exit handler (which would free thread state under
  // omniORB threads still ending) unless something initialised it before.
  // Throws TlsError.
  explicit TlsCredentials(const TlsFiles& files);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // Loads `files` and makes them the credentials of omniORB's TLS transport
  // in this process, with peer certificates required and verified against
  // the CA (whatever -ORBsslVerifyMode says). Call before the process's first ORB_init (omniORB reads its TLS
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

// The entry point that ZV_CORBA::TlsLoader finds with dlsym: calls
// ZV_TLS::TlsCredentials::install(*files).
extern "C" void zv_tls_install(const ZV_CORBA::TlsFiles* files);

#endif
