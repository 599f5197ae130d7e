/*
 * Feeds credentials already loaded in memory into omniORB's OpenSSL context through the hooks that
 * sslContext calls. Without a certificate and key, both loading hooks do nothing and the process
 * presents no identity, but peers are still verified.
 */
#include "platform/tls/TlsContext.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

namespace ZV_TLS {

TlsContext::TlsContext(std::unique_ptr<TlsCredentials> credentials)
    // The CA file's name lives in the credentials, which this object keeps.
    : sslContext(credentials->ca_file().c_str(), nullptr, ""),
      m_credentials(std::move(credentials)) {}

TlsContext::~TlsContext() = default;

void TlsContext::set_certificate() {
  if (!m_credentials->certificate()) return;
  SSL_CTX* ctx = get_SSL_CTX();
  if (SSL_CTX_use_certificate(ctx, m_credentials->certificate()) != 1) {
    throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
  }
  STACK_OF(X509)* chain = m_credentials->chain();
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    // add1: the context takes a reference of its own.
    if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) != 1) {
      throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
    }
  }
}

void TlsContext::set_privatekey() {
  if (!m_credentials->private_key()) return;
  SSL_CTX* ctx = get_SSL_CTX();
  // The check compares the key with the certificate already in the context, so set_certificate
  // must have run first.
  if (SSL_CTX_use_PrivateKey(ctx, m_credentials->private_key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
  }
}

// The second flag matters on the server side: without it, a client that sends no certificate would
// be let in.
int TlsContext::set_verify_mode() { return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; }

}  // namespace ZV_TLS
