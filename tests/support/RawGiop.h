// ZV_Test raw GIOP: requests written byte by byte and sent over a plain TCP
// socket, for tests that must send what no ORB would (contexts beyond the
// service's limits, malformed CDR).
#ifndef ZV_TESTS_SUPPORT_RAW_GIOP_H
#define ZV_TESTS_SUPPORT_RAW_GIOP_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ZV_Test {

using Bytes = std::vector<std::uint8_t>;

// A little-endian CDR writer; alignment counts from its first byte.
class CdrWriter {
 public:
  CdrWriter& align(std::size_t n);
  CdrWriter& octet(std::uint8_t v);
  CdrWriter& ushort(std::uint16_t v);
  CdrWriter& ulong(std::uint32_t v);
  // A string with its terminating NUL counted in the length.
  CdrWriter& string(const std::string& s);
  // An octet sequence: its length, then its bytes.
  CdrWriter& octets(const Bytes& b);
  // Bytes as they are, no length and no alignment.
  CdrWriter& raw(const Bytes& b);
  // Overwrites the ulong at `offset`.
  void patch_ulong(std::size_t offset, std::uint32_t v);

  std::size_t size() const { return m_bytes.size(); }
  const Bytes& bytes() const { return m_bytes; }

 private:
  Bytes m_bytes;
};

// Pieces of a PropagationContext as a peer beyond the service's limits
// would write it. The fields before the any: a timeout of 0, nil
// references, an otid whose tid claims `tid_length` bytes (4 follow), and a
// parents count (no parents follow).
void write_context_head(CdrWriter& w, std::uint32_t tid_length = 4, std::uint32_t parents = 0);
// An any that is `n` anys within each other around a long (4 bytes a level).
void write_nested_anys(CdrWriter& w, unsigned n);
// An any whose TypeCode is a sequence of sequences ... `n` deep around long
// (16 bytes a level), with an empty sequence for its value.
void write_nested_sequences(CdrWriter& w, unsigned n);

// The IIOP address (on 127.0.0.1) and object key of a stringified IOR's
// first IIOP profile; throws std::runtime_error when it has none.
struct IiopTarget {
  std::string host;
  std::uint16_t port = 0;
  Bytes key;
};
IiopTarget iiop_target(const std::string& ior);

// A little-endian GIOP 1.`minor` Request (minor 0, 1 or 2) for `operation`
// on `key` that expects a reply, with the given service contexts (id, data)
// and the body written by `write_body` at its place in the message (in
// GIOP 1.2 8-aligned after the header, before it right after the header).
struct ServiceContext {
  std::uint32_t id;
  Bytes data;
};
Bytes giop_request(std::uint32_t request_id, const Bytes& key, const std::string& operation,
                   const std::vector<ServiceContext>& contexts,
                   void (*write_body)(CdrWriter&, const void*), const void* body_arg,
                   std::uint8_t minor = 2);

// A little-endian GIOP 1.2 LocateRequest for `key`.
Bytes giop_locate_request(std::uint32_t request_id, const Bytes& key);

// What came back for a raw request.
struct RawOutcome {
  // "IDL:omg.org/CORBA/MARSHAL:1.0" and the like for a system exception,
  // "reply" for any other reply, "closed" when the server closed the
  // connection (or said MessageError or CloseConnection), "no answer" when
  // nothing came within the time allowed.
  std::string what;
  std::uint32_t minor = 0;
  std::uint32_t completed = 0;
  std::chrono::milliseconds elapsed{0};
};

// Connects to `target`, sends `message` and waits at most `timeout` for an
// answer; the connection is closed on return.
RawOutcome send_raw(const IiopTarget& target, const Bytes& message,
                    std::chrono::milliseconds timeout);

}  // namespace ZV_Test

#endif
