#include "platform/base/ZV_KeyedTag.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace {

constexpr std::size_t kKeySize = 16;

// The process's key, drawn once. It lives in memory only; OpenSSL's copy in
// each thread's context is wiped when the context goes.
unsigned char the_key[kKeySize];

void draw_key() {
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = getrandom(the_key + got, kKeySize - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for object keys");
    }
    got += static_cast<std::size_t>(n);
  }
}

// One MAC context per thread, keyed on first use; later uses re-initialise
// it without the key, which keeps the key already set.
class ThreadContext {
 public:
  ThreadContext() {
    static std::once_flag drawn;
    std::call_once(drawn, draw_key);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac) m_ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    std::size_t size = ZV_KeyedTag::kSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    if (!m_ctx || !EVP_MAC_init(m_ctx, the_key, kKeySize, params)) {
      EVP_MAC_CTX_free(m_ctx);
      m_ctx = nullptr;
    }
  }
  ~ThreadContext() { EVP_MAC_CTX_free(m_ctx); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  EVP_MAC_CTX* get() { return m_ctx; }

 private:
  EVP_MAC_CTX* m_ctx = nullptr;
};

}  // namespace

void ZV_KeyedTag::compute(const void* data, std::size_t length, unsigned char out[kSize]) {
  thread_local ThreadContext context;
  EVP_MAC_CTX* ctx = context.get();
  std::size_t written = 0;
  if (!ctx || !EVP_MAC_init(ctx, nullptr, 0, nullptr) ||
      !EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), length) ||
      !EVP_MAC_final(ctx, out, &written, kSize) || written != kSize) {
    throw std::runtime_error("cannot tag an object key");
  }
}
