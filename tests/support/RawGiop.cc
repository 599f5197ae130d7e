#include "tests/support/RawGiop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ZV_Test {

// The padding depends on the buffer's size: at size 5, align(4) adds three zeros, and at size 8
// none.
CdrWriter& CdrWriter::align(std::size_t n) {
  while (m_bytes.size() % n != 0) m_bytes.push_back(0);
  return *this;
}

CdrWriter& CdrWriter::octet(std::uint8_t v) {
  m_bytes.push_back(v);
  return *this;
}

CdrWriter& CdrWriter::ushort(std::uint16_t v) {
  align(2);
  m_bytes.push_back(static_cast<std::uint8_t>(v));
  m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  return *this;
}

CdrWriter& CdrWriter::ulong(std::uint32_t v) {
  align(4);
  for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

// The length counts the closing null, so "ab" becomes length 3 and three bytes.
CdrWriter& CdrWriter::string(const std::string& s) {
  ulong(static_cast<std::uint32_t>(s.size() + 1));
  m_bytes.insert(m_bytes.end(), s.begin(), s.end());
  m_bytes.push_back(0);
  return *this;
}

CdrWriter& CdrWriter::octets(const Bytes& b) {
  ulong(static_cast<std::uint32_t>(b.size()));
  return raw(b);
}

CdrWriter& CdrWriter::raw(const Bytes& b) {
  m_bytes.insert(m_bytes.end(), b.begin(), b.end());
  return *this;
}

void CdrWriter::patch_ulong(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m_bytes.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Both counts are written as given, while the tid stays four bytes and no parent follows, so a
// test can announce more than it sends. A nil reference takes 12 bytes with its padding, so the
// head is 48 bytes from a 4-aligned start.
void write_context_head(CdrWriter& w, std::uint32_t tid_length, std::uint32_t parents) {
  w.ulong(0);  // timeout
  for (int i = 0; i < 2; ++i) w.string("").ulong(0);  // coord, term: nil
  w.ulong(0).ulong(0).ulong(tid_length).raw({1, 2, 3, 4});
  w.ulong(parents);
}

// With n = 2 the words are 11, 11, 3, 0: two any type codes around a long, in 4 * n + 8 bytes.
void write_nested_anys(CdrWriter& w, unsigned n) {
  for (unsigned i = 0; i < n; ++i) w.ulong(11);  // tk_any
  w.ulong(3).ulong(0);                          // tk_long, 0
}

// Headers run from the outside in, and the bounds then close them from the inside out. With n = 2
// the lengths are 28 and 12, the 12 being byte order and padding 4, tk_long 4 and bound 4.
void write_nested_sequences(CdrWriter& w, unsigned n) {
  // Level i (1 the innermost) is tk_sequence, the length of its parameters,
  // the byte-order octet and padding, level i - 1, the bound; the innermost
  // content is tk_long.
  for (unsigned i = n; i >= 1; --i) w.ulong(19).ulong(8 + 4 + 16 * (i - 1)).raw({1, 0, 0, 0});
  w.ulong(3);
  for (unsigned i = 0; i < n; ++i) w.ulong(0);
  w.ulong(0);  // the value: an empty sequence
}

namespace {

// A CDR reader over bytes whose alignment counts from `origin`.
class CdrReader {
 public:
  // The reader keeps a reference, so the bytes must outlive it. Starting at 1 with origin 0 skips
  // an encapsulation's byte-order octet but still counts it for alignment.
  CdrReader(const Bytes& b, std::size_t pos, std::size_t origin, bool little)
      : m_b(b), m_pos(pos), m_origin(origin), m_little(little) {}
  void align(std::size_t n) {
    while ((m_pos - m_origin) % n != 0) ++m_pos;
  }
  std::uint8_t octet() {
    if (m_pos >= m_b.size()) throw std::runtime_error("short CDR");
    return m_b[m_pos++];
  }
  // Takes n = 2 or 4. The octets 0x1F 0x90 read as big-endian give 8080; octet() does the bounds
  // check.
  std::uint32_t number(std::size_t n) {
    align(n);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t o = octet();
      v |= m_little ? o << (8 * i) : o << (8 * (n - 1 - i));
    }
    return v;
  }
  Bytes octets() {
    const std::uint32_t n = number(4);
    // number() has left m_pos within the data, so the subtraction cannot wrap.
    if (n > m_b.size() - m_pos) throw std::runtime_error("short CDR");
    Bytes out(m_b.begin() + static_cast<long>(m_pos), m_b.begin() + static_cast<long>(m_pos + n));
    m_pos += n;
    return out;
  }
  std::string string() {
    Bytes b = octets();
    // Even an empty string carries its null, so length 0 is malformed.
    if (b.empty()) throw std::runtime_error("bad CDR string");
    return std::string(b.begin(), b.end() - 1);
  }

 private:
  const Bytes& m_b;
  std::size_t m_pos, m_origin;
  bool m_little;
};

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // A last single digit is left out: "010" gives one byte, 1.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

IiopTarget iiop_target(const std::string& ior) {
  if (ior.rfind("IOR:", 0) != 0) throw std::runtime_error("not an IOR: " + ior);
  const Bytes enc = from_hex(ior.substr(4));
  CdrReader r(enc, 1, 0, enc.at(0) == 1);
  r.string();  // type id
  const std::uint32_t profiles = r.number(4);
  for (std::uint32_t i = 0; i < profiles; ++i) {
    const std::uint32_t tag = r.number(4);
    const Bytes data = r.octets();
    if (tag != 0) continue;  // TAG_INTERNET_IOP
    // A profile is an encapsulation with its own byte order and with alignment from its own first
    // byte, hence a new reader over the copy.
    CdrReader p(data, 1, 0, data.at(0) == 1);
    p.octet();  // version
    p.octet();
    IiopTarget t;
    t.host = p.string();
    t.port = static_cast<std::uint16_t>(p.number(2));
    t.key = p.octets();
    return t;
  }
  throw std::runtime_error("no IIOP profile in " + ior);
}

Bytes giop_request(std::uint32_t request_id, const Bytes& key, const std::string& operation,
                   const std::vector<ServiceContext>& contexts,
                   void (*write_body)(CdrWriter&, const void*), const void* body_arg,
                   std::uint8_t minor) {
  CdrWriter w;
  w.raw({'G', 'I', 'O', 'P', 1, minor, 1 /* little endian */, 0 /* Request */});
  w.ulong(0);  // message size, patched below
  auto write_contexts = [&] {
    w.ulong(static_cast<std::uint32_t>(contexts.size()));
    for (const ServiceContext& c : contexts) {
      w.ulong(c.id);
      w.octets(c.data);
    }
  };
  if (minor >= 2) {
    w.ulong(request_id);
    w.octet(3);  // response expected
    w.raw({0, 0, 0});
    w.ushort(0);  // KeyAddr
    w.octets(key);
    w.string(operation);
    write_contexts();
    // A GIOP 1.2 body starts on a multiple of 8; in 1.0 and 1.1 it follows the header directly.
    w.align(8);
  } else {
    write_contexts();
    w.ulong(request_id);
    w.octet(1);  // response expected
    if (minor == 1) w.raw({0, 0, 0});
    w.octets(key);
    w.string(operation);
    w.octets({});  // requesting principal
  }
  write_body(w, body_arg);
  // The size leaves out the 12 header bytes: a 100-byte message gets 88 at offset 8.
  w.patch_ulong(8, static_cast<std::uint32_t>(w.size() - 12));
  return w.bytes();
}

Bytes giop_locate_request(std::uint32_t request_id, const Bytes& key) {
  CdrWriter w;
  w.raw({'G', 'I', 'O', 'P', 1, 2, 1 /* little endian */, 3 /* LocateRequest */});
  w.ulong(0);  // message size, patched below
  w.ulong(request_id);
  w.ushort(0);  // KeyAddr
  w.octets(key);
  w.patch_ulong(8, static_cast<std::uint32_t>(w.size() - 12));
  return w.bytes();
}

namespace {

// Reads exactly `n` bytes before `deadline`; false when the connection
// ended or the time ran out (`timed_out` says which).
bool read_exact(int fd, std::uint8_t* p, std::size_t n,
                std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check at the top.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

RawOutcome send_raw(const IiopTarget& target, const Bytes& message,
                    std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(target.port);
  // The port alone comes from `target`; the connection goes to loopback whatever its host says.
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  RawOutcome out;
  // The server may answer (and close) before it has read everything.
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which by default
    // would end the test process.
    const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::uint8_t header[12];
  bool timed_out = false;
  auto finish = [&](const std::string& what) {
    out.what = what;
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return out;
  };
  if (!read_exact(fd, header, sizeof header, deadline, timed_out)) {
    return finish(timed_out ? "no answer" : "closed");
  }
  const bool little = (header[6] & 1) != 0;
  const std::uint8_t type = header[7];
  if (type == 5 || type == 6) return finish("closed");  // CloseConnection, MessageError
  const std::uint32_t size = little ? header[8] | header[9] << 8 | header[10] << 16 |
                                          static_cast<std::uint32_t>(header[11]) << 24
                                    : static_cast<std::uint32_t>(header[8]) << 24 |
                                          header[9] << 16 | header[10] << 8 | header[11];
  // The cap, 16777216 bytes, is checked before the size is used to allocate.
  if (size > (1u << 24)) return finish("closed");
  Bytes reply(12 + size);
  std::memcpy(reply.data(), header, 12);
  if (!read_exact(fd, reply.data() + 12, size, deadline, timed_out)) {
    return finish(timed_out ? "no answer" : "closed");
  }
  if (type != 1) return finish("reply");
  // The header stays in `reply` so that reading starts at 12 while alignment counts from the start
  // of the message.
  CdrReader r(reply, 12, 0, little);
  auto skip_contexts = [&] {
    const std::uint32_t contexts = r.number(4);
    for (std::uint32_t i = 0; i < contexts; ++i) {
      r.number(4);
      r.octets();
    }
  };
  // GIOP 1.2 puts the service contexts behind the request id and status; the earlier minors have
  // them first.
  const bool giop12 = header[5] >= 2;
  if (!giop12) skip_contexts();
  r.number(4);  // request id
  const std::uint32_t status = r.number(4);
  if (giop12) skip_contexts();
  if (status != 2) return finish("reply");  // SYSTEM_EXCEPTION
  if (giop12) r.align(8);
  const std::string id = r.string();
  // finish returns a copy of `out`, so both fields must be set before it is called.
  out.minor = r.number(4);
  out.completed = r.number(4);
  return finish(id);
}

}  // namespace ZV_Test
