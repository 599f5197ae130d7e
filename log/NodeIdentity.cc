/*
 * Ties a node name to one process and to one log folder. The constructor checks the name and binds
 * a socket that stays open, never listened on, until the destructor closes it; the bound address
 * is the lock. claim_log() is the lasting half: it compares the folder's NODE file with the name
 * held.
 */
#include "log/NodeIdentity.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "log/WholeFile.h"

namespace {

constexpr std::size_t kMaxName = 64;

}  // namespace

bool ZV_OTS_Vesk_NodeIdentity::valid(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ZV_OTS_Vesk_NodeIdentity::ZV_OTS_Vesk_NodeIdentity(const std::string& name) : m_name(name) {
  if (!valid(name)) {
    throw std::invalid_argument("node name \"" + name +
                                "\": use 1 to 64 letters, digits, '.', '_' or '-'");
  }
  m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) {
    throw std::runtime_error("node " + name + ": cannot make its socket: " + std::strerror(errno));
  }
  // In the abstract namespace (a leading nul): no file, gone with the
  // process.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string id = "zv-ots-vesk-node:" + name;
  std::memcpy(address.sun_path + 1, id.data(), id.size());
  // The kernel counts each byte of an abstract address up to this length, so it must end with the
  // name; sizeof(address) would add trailing nuls to it. The longest name takes 1 + 17 + 64 = 82
  // bytes of sun_path.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + id.size());
  if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Saved because close() may change errno. The close is needed here, since the destructor does
    // not run when a constructor throws.
    const int err = errno;
    ::close(m_socket);
    m_socket = -1;
    if (err == EADDRINUSE) {
      throw std::runtime_error("node " + name + ": another process on this machine runs it");
    }
    throw std::runtime_error("node " + name + ": cannot hold its name: " + std::strerror(err));
  }
}

ZV_OTS_Vesk_NodeIdentity::~ZV_OTS_Vesk_NodeIdentity() {
  if (m_socket >= 0) ::close(m_socket);
}

void ZV_OTS_Vesk_NodeIdentity::claim_log(const std::string& dir) const {
  // create() returns the existing content if the file is there, so a first claim and a later one
  // are checked alike. The extra byte in the limit is the newline.
  const std::string owner = ZV_OTS_Vesk_WholeFile::create("node file", dir + "/NODE", m_name + "\n",
                                                         0644, kMaxName + 1, false);
  if (owner != m_name + "\n") {
    std::string named = owner;
    if (!named.empty() && named.back() == '\n') named.pop_back();
    throw std::runtime_error("belongs to node \"" + named + "\", not \"" + m_name + "\"");
  }
}
