// ZV_TLS::TlsContext: omniORB's TLS context made from TlsCredentials held
// in memory, so that neither a combined key file nor the key's password is
// handed to omniORB.
#ifndef ZV_TLS_TLS_CONTEXT_H
#define ZV_TLS_TLS_CONTEXT_H

#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>

#include <memory>

#include "platform/tls/TlsCredentials.h"

namespace ZV_TLS {

class TlsContext : public sslContext {
 public:
  // Takes ownership of `credentials` (not null). omniORB builds the OpenSSL
  // context from it when its TLS transport starts (in ORB_init).
  explicit TlsContext(std::unique_ptr<TlsCredentials> credentials);
  ~TlsContext() override;

 protected:
  // sslContext: the certificate, its chain and the key come from the
  // credentials; peers must show a certificate that verifies.
  void set_certificate() override;
  void set_privatekey() override;
  int set_verify_mode() override;

 private:
  std::unique_ptr<TlsCredentials> m_credentials;
};

}  // namespace ZV_TLS

#endif
