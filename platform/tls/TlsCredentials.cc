/*
 * Loads the CA file, certificate, chain and private key, and checks them against each other before
 * omniORB uses them, so that a bad setup fails at once with a message naming the option. The
 * constructor works in a fixed order: option combinations, CA store, certificate and its dates,
 * key, key match, then verification against the CA. install wraps the result in a TlsContext and
 * makes it omniORB's singleton, which has to happen before omniORB starts its TLS transport.
 */
#include "platform/tls/TlsCredentials.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>

#include "platform/tls/TlsContext.h"

namespace ZV_TLS {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The last OpenSSL error's reason, and the queue emptied.
std::string openssl_reason() {
  // The reason text is a static string of OpenSSL's, so it stays valid after the queue is cleared.
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

// Opens `path` for reading; throws TlsError naming `option` when it cannot.
BioPtr open_file(const std::string& option, const std::string& path) {
  // fopen instead of BIO_new_file, for errno. A folder opens, but reads
  // nothing.
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw TlsError(option + " " + path + ": cannot read: " + std::strerror(EISDIR));
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw TlsError(option + " " + path + ": cannot read: " + std::strerror(errno));
  // With BIO_CLOSE the BIO owns the file and closes it when freed; if no BIO was made, the file
  // has to be closed here.
  BIO* bio = BIO_new_fp(f, BIO_CLOSE);
  if (!bio) {
    std::fclose(f);
    throw TlsError(option + " " + path + ": cannot read: out of memory");
  }
  return BioPtr(bio);
}

std::string time_text(const ASN1_TIME* t) {
  BioPtr mem(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(mem.get(), t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  // The data belongs to the BIO and has no terminating null, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

// The key's password: the first line of `file`, else the environment's.
struct Password {
  std::string text;
  bool given = false;
  // Overwrites the password when the block that reads the key ends, also when that block throws.
  ~Password() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A password file takes precedence over the environment variable, and an empty file still counts
// as a password given.
void read_password(const TlsFiles& files, Password& out) {
  if (!files.key_password_file.empty()) {
    BioPtr bio = open_file("--tls-key-password-file", files.key_password_file);
    char buffer[1024];
    const int n = BIO_gets(bio.get(), buffer, sizeof buffer);
    out.text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_cleanse(buffer, sizeof buffer);
    // BIO_gets keeps the line ending, so a file holding "abc" and CR LF yields five characters,
    // cut to three here. Spaces at the end stay part of the password.
    while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) {
      out.text.pop_back();
    }
    out.given = true;
  } else if (const char* env = std::getenv(ZV_CORBA::kTlsKeyPasswordVariable)) {
    out.text = env;
    out.given = true;
  }
}

struct PasswordUse {
  const Password* password;
  bool asked = false;
};

// OpenSSL calls this only for an encrypted key. It records that it was asked, which later tells a
// missing or wrong password from a file without a key. The result is the password's length, or -1
// to make the read fail.
int give_password(char* buf, int size, int, void* user) {
  auto* use = static_cast<PasswordUse*>(user);
  use->asked = true;
  if (!use->password->given) return -1;
  const std::string& p = use->password->text;
  // A password that does not fit is refused, not cut short, since a shortened one would only fail
  // to decrypt.
  if (p.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, p.data(), p.size());
  return static_cast<int>(p.size());
}

}  // namespace

TlsCredentials::TlsCredentials(const TlsFiles& files) : m_ca_file(files.ca_file) {
  // First OpenSSL call of the process, before omniORB's: no exit handler of
  // OpenSSL's may free thread state under an omniORB thread still ending.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
  ERR_clear_error();
  // The destructor does not run for an object whose constructor throws, so this guard frees what
  // was loaded so far. Each successful return must set done first, or the members would be freed
  // here and again by the destructor.
  struct Cleanup {
    TlsCredentials* self;
    bool done = false;
    ~Cleanup() {
      if (done) return;
      X509_free(self->m_certificate);
      sk_X509_pop_free(self->m_chain, X509_free);
      EVP_PKEY_free(self->m_key);
    }
  } cleanup{this};

  if (files.ca_file.empty()) throw TlsError("--tls-ca: no CA file given");
  // The two emptiness tests differ when exactly one of the files is named; both or neither is
  // accepted.
  if (files.cert_file.empty() != files.key_file.empty()) {
    throw TlsError(files.cert_file.empty() ? "--tls-key given without --tls-cert"
                                           : "--tls-cert given without --tls-key");
  }
  if (!files.key_password_file.empty() && files.key_file.empty()) {
    throw TlsError("--tls-key-password-file given without --tls-key");
  }

  // The CA: every certificate of the file goes into a store for the check
  // of our own certificate below.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                 X509_STORE_free);
  {
    BioPtr bio = open_file("--tls-ca", files.ca_file);
    int count = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), ca);
      // The store holds its own reference to the certificate, so the one from the read is
      // released.
      X509_free(ca);
      ++count;
    }
    // Reading past the last certificate leaves an error in OpenSSL's queue; clearing it keeps it
    // out of later error reports.
    ERR_clear_error();
    if (count == 0) throw TlsError("--tls-ca " + files.ca_file + ": no PEM certificate in it");
  }
  // With a CA alone the process can verify peers but has no certificate of its own to show.
  if (files.cert_file.empty()) {
    cleanup.done = true;
    return;
  }

  {
    BioPtr bio = open_file("--tls-cert", files.cert_file);
    // The first certificate in the file is taken as our own, and those after it become the chain,
    // so their order in the file matters.
    m_certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!m_certificate) {
      ERR_clear_error();
      throw TlsError("--tls-cert " + files.cert_file + ": no PEM certificate in it");
    }
    m_chain = sk_X509_new_null();
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The stack takes over the reference, so there is no X509_free here; sk_X509_pop_free
      // releases the elements together with the stack.
      sk_X509_push(m_chain, c);
    }
    ERR_clear_error();
  }
  // The comparison gives 0 for a time it cannot read, so <= 0 also rejects a certificate whose end
  // date is malformed.
  if (X509_cmp_current_time(X509_get0_notAfter(m_certificate)) <= 0) {
    throw TlsError("--tls-cert " + files.cert_file + ": expired on " +
                   time_text(X509_get0_notAfter(m_certificate)));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(m_certificate)) > 0) {
    throw TlsError("--tls-cert " + files.cert_file + ": not valid before " +
                   time_text(X509_get0_notBefore(m_certificate)));
  }

  {
    Password password;
    read_password(files, password);
    BioPtr bio = open_file("--tls-key", files.key_file);
    PasswordUse use{&password};
    m_key = PEM_read_bio_PrivateKey(bio.get(), nullptr, give_password, &use);
    if (!m_key) {
      // Fetched before the cases are told apart; this also empties the error queue for the two
      // throws that do not use the text.
      const std::string reason = openssl_reason();
      if (use.asked && !password.given) {
        throw TlsError("--tls-key " + files.key_file +
                       ": the key is encrypted and no password was given (use "
                       "--tls-key-password-file or " + ZV_CORBA::kTlsKeyPasswordVariable + ")");
      }
      if (use.asked) throw TlsError("--tls-key " + files.key_file + ": wrong key password");
      throw TlsError("--tls-key " + files.key_file + ": no PEM private key in it (" + reason + ")");
    }
  }
  // Catches a key from another pair here, before TlsContext would fail on it with a bare
  // CORBA::INITIALIZE.
  if (X509_check_private_key(m_certificate, m_key) != 1) {
    ERR_clear_error();
    throw TlsError("--tls-key " + files.key_file + ": does not match the certificate in " +
                   files.cert_file);
  }

  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
  // The chain is passed as untrusted: its certificates may help to build a path, but the path has
  // to end at one from the CA file.
  if (!check || X509_STORE_CTX_init(check.get(), store.get(), m_certificate, m_chain) != 1 ||
      X509_verify_cert(check.get()) != 1) {
    // Without a verification context there is no error to read from it, so the failure is reported
    // as out of memory.
    const int why = check ? X509_STORE_CTX_get_error(check.get()) : X509_V_ERR_OUT_OF_MEM;
    ERR_clear_error();
    throw TlsError("--tls-cert " + files.cert_file + ": does not verify against --tls-ca " +
                   files.ca_file + " (" + X509_verify_cert_error_string(why) + ")");
  }
  cleanup.done = true;
}

TlsCredentials::~TlsCredentials() {
  X509_free(m_certificate);
  sk_X509_pop_free(m_chain, X509_free);
  EVP_PKEY_free(m_key);
}

void TlsCredentials::install(const TlsFiles& files) {
  if (sslContext::singleton) throw TlsError("TLS credentials are installed already");
  // Everything that can fail on bad files happens here, before the singleton is set, so after a
  // TlsError install can be called again with other files.
  auto credentials = std::make_unique<TlsCredentials>(files);
  // omniORB keeps the context for the rest of the process.
  sslContext::singleton = new TlsContext(std::move(credentials));
}

}  // namespace ZV_TLS

// C linkage gives the function a plain symbol name. The pointer must not be null, and a TlsError
// passes through to the caller.
extern "C" void zv_tls_install(const ZV_CORBA::TlsFiles* files) {
  ZV_TLS::TlsCredentials::install(*files);
}
