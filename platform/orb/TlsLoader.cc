#include "platform/orb/TlsLoader.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>

namespace ZV_CORBA {

namespace {

// The entry point of libzv_tls.so (ZV_TLS::TlsCredentials::install).
const char* const kTlsLibrary = "libzv_tls.so";
const char* const kTlsEntry = "zv_tls_install";
using TlsEntry = void (*)(const TlsFiles*);

}  // namespace

// Out of line, so that the type is one across the libraries that throw and
// catch it.
TlsError::TlsError(const std::string& what) : std::runtime_error(what) {}
TlsError::~TlsError() = default;

TlsFiles take_tls_arguments(int& argc, char** argv) {
  TlsFiles files;
  const std::pair<const char*, std::string*> options[] = {
      {"--tls-cert", &files.cert_file},
      {"--tls-key", &files.key_file},
      {"--tls-ca", &files.ca_file},
      {"--tls-key-password-file", &files.key_password_file}};
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    bool taken = false;
    for (const auto& [name, value] : options) {
      const std::size_t len = std::strlen(name);
      if (std::strcmp(argv[i], name) == 0) {
        if (i + 1 >= argc) throw TlsError(std::string("option ") + name + " needs a FILE");
        *value = argv[++i];
        taken = true;
      } else if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
        *value = argv[i] + len + 1;
        taken = true;
      }
      if (taken) break;
    }
    if (!taken) argv[out++] = argv[i];
  }
  if (argc > 0) {
    argc = out;
    argv[argc] = nullptr;
  }
  return files;
}

void TlsLoader::install(const TlsFiles& files) {
  // libzv_tls.so is installed next to this library: looked for there first
  // (a sanitizer's dlopen does not search the caller's run path), then as
  // the dynamic linker finds it. Never unloaded: omniORB keeps the TLS
  // context for the process's life.
  void* handle = nullptr;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&take_tls_arguments), &self) && self.dli_fname) {
    std::string dir = self.dli_fname;
    const std::size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      dir.resize(slash + 1);
      handle = dlopen((dir + kTlsLibrary).c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
  }
  if (!handle) handle = dlopen(kTlsLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw TlsError(std::string("cannot load TLS support: ") + dlerror());
  auto entry = reinterpret_cast<TlsEntry>(dlsym(handle, kTlsEntry));
  if (!entry) throw TlsError(std::string("cannot load TLS support: ") + dlerror());
  entry(&files);
}

}  // namespace ZV_CORBA
