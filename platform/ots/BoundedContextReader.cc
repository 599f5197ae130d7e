#include "platform/ots/BoundedContextReader.h"

#include <omniORB4/cdrStream.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ZV_OTS {

namespace {

// Our own refusal, turned into CORBA::MARSHAL at the entry points.
struct Refused {};

[[noreturn]] void refuse() { throw Refused{}; }

constexpr bool host_is_little_endian() {
  return std::endian::native == std::endian::little;
}

// TCKind values as they travel.
enum Kind : CORBA::ULong {
  tk_null = 0, tk_void, tk_short, tk_long, tk_ushort, tk_ulong, tk_float, tk_double,
  tk_boolean, tk_char, tk_octet, tk_any, tk_TypeCode, tk_Principal, tk_objref, tk_struct,
  tk_union, tk_enum, tk_string, tk_sequence, tk_array, tk_alias, tk_except, tk_longlong,
  tk_ulonglong, tk_longdouble, tk_wchar, tk_wstring, tk_fixed,
  // Everything above tk_fixed (value types, interfaces that do not travel,
  // components) is refused.
  tk_indirection = 0xffffffffu
};

// Size and alignment of a basic kind whose values have a fixed size;
// {0, 0} for every other kind.
std::pair<std::size_t, std::size_t> fixed_size(CORBA::ULong kind) {
  switch (kind) {
    case tk_boolean: case tk_char: case tk_octet: return {1, 1};
    case tk_short: case tk_ushort: return {2, 2};
    case tk_long: case tk_ulong: case tk_float: case tk_enum: return {4, 4};
    case tk_double: case tk_longlong: case tk_ulonglong: return {8, 8};
    case tk_longdouble: return {16, 8};
    default: return {0, 0};
  }
}

// The bytes being read: either a contiguous buffer (an encapsulation), or
// a cdrStream whose bytes are copied, as they are read, into a buffer that
// keeps the stream's alignment, so that omniORB can afterwards decode that
// copy as it would have decoded the stream. Positions are offsets in the
// outermost buffer: TypeCode indirections are resolved with them.
class Input {
 public:
  // `data` is `length` bytes whose alignment origin is `data` itself and
  // whose first byte has position `base` in the outermost buffer.
  Input(const CORBA::Octet* data, std::size_t length, std::size_t base, bool swap)
      : m_data(data), m_length(length), m_base(base), m_swap(swap) {}

  // Copies from `s`; `copy` must be empty, with room reserved for
  // MAX_CONTEXT_SIZE + 8 bytes (so that pointers into it stay valid), and
  // `lead` is the stream's position modulo 8.
  Input(cdrStream& s, std::vector<CORBA::Octet>& copy, std::size_t lead)
      : m_stream(&s), m_copy(&copy), m_lead(lead), m_pos(lead), m_swap(s.unmarshal_byte_swap()) {
    copy.assign(lead, 0);
  }

  bool swap() const { return m_swap; }
  void swap(bool s) { m_swap = s; }
  // The position of the next byte in the outermost buffer.
  std::size_t position() const { return m_base + m_pos; }
  std::size_t remaining() const {
    if (m_stream) return BoundedContextReader::MAX_CONTEXT_SIZE + m_lead - m_pos;
    return m_length - m_pos;
  }
  // The position of the next item aligned to `align`, without reading.
  std::size_t aligned_position(std::size_t align) const {
    return m_base + m_pos + (align - m_pos % align) % align;
  }

  // The next `n` bytes after padding to `align` (1, 2, 4 or 8); valid
  // as long as the buffer they are in. Refuses bytes beyond the end or beyond
  // MAX_CONTEXT_SIZE before it reads or allocates anything.
  const CORBA::Octet* take(std::size_t n, std::size_t align) {
    // Nothing to read: no padding either, as omniORB skips padding only
    // before an item it reads.
    if (n == 0) return m_stream ? m_copy->data() + m_pos : m_data + m_pos;
    const std::size_t pad = (align - m_pos % align) % align;
    if (pad > remaining() || n > remaining() - pad) refuse();
    const std::size_t at = m_pos + pad;
    if (m_stream) {
      m_copy->resize(at + n, 0);
      // The stream skips its own padding, which matches ours.
      m_stream->get_octet_array(m_copy->data() + at, static_cast<int>(n),
                                static_cast<omni::alignment_t>(align));
      m_pos = at + n;
      return m_copy->data() + at;
    }
    m_pos = at + n;
    return m_data + at;
  }

  CORBA::Octet octet() { return *take(1, 1); }
  CORBA::UShort ushort() {
    CORBA::UShort v;
    std::memcpy(&v, take(2, 2), 2);
    return m_swap ? static_cast<CORBA::UShort>((v >> 8) | (v << 8)) : v;
  }
  CORBA::ULong ulong() {
    CORBA::ULong v;
    std::memcpy(&v, take(4, 4), 4);
    return m_swap ? __builtin_bswap32(v) : v;
  }
  CORBA::ULongLong ulonglong() {
    CORBA::ULongLong v;
    std::memcpy(&v, take(8, 8), 8);
    return m_swap ? __builtin_bswap64(v) : v;
  }
  // A CDR string: a length that counts the terminating NUL, then the bytes.
  void string(CORBA::ULong bound = 0) {
    const CORBA::ULong n = ulong();
    if (n == 0 || (bound > 0 && n - 1 > bound)) refuse();
    if (take(n, 1)[n - 1] != 0) refuse();
  }
  // An octet sequence; returns its bytes.
  std::pair<const CORBA::Octet*, std::size_t> octets() {
    const CORBA::ULong n = ulong();
    return {take(n, 1), n};
  }

 private:
  const CORBA::Octet* m_data = nullptr;
  std::size_t m_length = 0;
  std::size_t m_base = 0;
  cdrStream* m_stream = nullptr;
  std::vector<CORBA::Octet>* m_copy = nullptr;
  std::size_t m_lead = 0;
  std::size_t m_pos = 0;
  bool m_swap;
};

// One TypeCode, as far as walking a value needs it.
struct TypeNode {
  CORBA::ULong kind = tk_null;
  CORBA::ULong bound = 0;             // string, sequence: bound; array: length
  CORBA::ULong count = 0;             // enum: members
  CORBA::UShort digits = 0;           // fixed
  unsigned height = 1;                // levels of types, this one included
  bool complete = false;
  std::vector<std::uint32_t> members;  // member, content or discriminator types
  // union: the discriminator type is members[0], member i is members[i + 1]
  std::vector<std::int64_t> labels;
  CORBA::Long default_index = -1;
};

// The walk of one context, with the budget it spends.
class Walker {
 public:
  void context(Input& in) {
    in.ulong();  // timeout
    trans_identity(in);
    const CORBA::ULong parents = in.ulong();
    for (CORBA::ULong i = 0; i < parents; ++i) {
      element();
      trans_identity(in);
    }
    any(in, 1);
  }

 private:
  void element() {
    if (++m_elements > BoundedContextReader::MAX_ELEMENTS) refuse();
  }

  void trans_identity(Input& in) {
    object_reference(in);  // coord
    object_reference(in);  // term
    in.ulong();            // otid.formatID
    in.ulong();            // otid.bqual_length
    in.octets();           // otid.tid
  }

  void object_reference(Input& in) {
    in.string();  // type id
    const CORBA::ULong profiles = in.ulong();
    for (CORBA::ULong i = 0; i < profiles; ++i) {
      element();
      in.ulong();  // tag
      in.octets();
    }
  }

  // An any at nesting `level`: its TypeCode, then its value.
  void any(Input& in, unsigned level) {
    const std::uint32_t type = top_type_code(in, level);
    value(in, type, level);
  }

  // A TypeCode that stands alone (an any's, or a TypeCode value), whose
  // outermost type is at nesting `level`. Indirections stay within it.
  std::uint32_t top_type_code(Input& in, unsigned level) {
    std::vector<std::pair<std::size_t, std::uint32_t>> outer;
    outer.swap(m_starts);
    const std::uint32_t t = type_code(in, level);
    m_starts.swap(outer);
    if (level - 1 + m_nodes[t].height > BoundedContextReader::MAX_NESTING) refuse();
    return t;
  }

  std::uint32_t new_node(CORBA::ULong kind, std::size_t start) {
    if (m_nodes.size() >= BoundedContextReader::MAX_TYPECODES) refuse();
    m_nodes.emplace_back();
    m_nodes.back().kind = kind;
    const auto index = static_cast<std::uint32_t>(m_nodes.size() - 1);
    m_starts.emplace_back(start, index);
    return index;
  }

  // Reads one TypeCode at nesting `level`; returns its node.
  std::uint32_t type_code(Input& in, unsigned level) {
    if (level > BoundedContextReader::MAX_NESTING) refuse();
    const std::size_t start = in.aligned_position(4);
    const CORBA::ULong kind = in.ulong();
    if (kind == tk_indirection) {
      const std::size_t at = in.position();
      const auto offset = static_cast<CORBA::Long>(in.ulong());
      // The offset counts from the offset's own first byte and must point
      // back at the start of a TypeCode of this one that is complete.
      if (offset >= -4 || static_cast<std::size_t>(-static_cast<std::int64_t>(offset)) > at) refuse();
      const std::size_t target = at - static_cast<std::size_t>(-static_cast<std::int64_t>(offset));
      for (const auto& [pos, node] : m_starts) {
        if (pos == target) {
          if (!m_nodes[node].complete) refuse();  // a recursive type
          if (level - 1 + m_nodes[node].height > BoundedContextReader::MAX_NESTING) refuse();
          return node;
        }
      }
      refuse();
    }
    if (kind > tk_fixed) refuse();
    const std::uint32_t t = new_node(kind, start);
    switch (kind) {
      case tk_string:
      case tk_wstring:
        m_nodes[t].bound = in.ulong();
        break;
      case tk_fixed: {
        m_nodes[t].digits = in.ushort();
        in.ushort();  // scale
        if (m_nodes[t].digits == 0 || m_nodes[t].digits > 31) refuse();
        break;
      }
      case tk_objref:
      case tk_struct:
      case tk_except:
      case tk_union:
      case tk_enum:
      case tk_sequence:
      case tk_array:
      case tk_alias:
        parameters(in, t, level);
        break;
      default:
        break;  // no parameters
    }
    m_nodes[t].complete = true;
    return t;
  }

  // The encapsulated parameters of the complex TypeCode `t`.
  void parameters(Input& outer, std::uint32_t t, unsigned level) {
    const auto [bytes, length] = outer.octets();
    if (length == 0) refuse();
    Input in(bytes, length, outer.position() - length, false);
    const CORBA::Octet order = in.octet();
    if (order > 1) refuse();
    in.swap((order == 1) != host_is_little_endian());
    const CORBA::ULong kind = m_nodes[t].kind;
    auto child = [&](unsigned child_level) {
      const std::uint32_t c = type_code(in, child_level);
      m_nodes[t].members.push_back(c);
      m_nodes[t].height = std::max(m_nodes[t].height, 1 + m_nodes[c].height);
    };
    switch (kind) {
      case tk_objref:
        in.string();
        in.string();
        break;
      case tk_struct:
      case tk_except: {
        in.string();
        in.string();
        const CORBA::ULong n = in.ulong();
        for (CORBA::ULong i = 0; i < n; ++i) {
          element();
          in.string();
          child(level + 1);
        }
        break;
      }
      case tk_union: {
        in.string();
        in.string();
        child(level + 1);
        const CORBA::ULong disc = discriminator_kind(m_nodes[t].members[0]);
        m_nodes[t].default_index = static_cast<CORBA::Long>(in.ulong());
        const CORBA::ULong n = in.ulong();
        if (m_nodes[t].default_index < -1 ||
            (m_nodes[t].default_index >= 0 &&
             static_cast<CORBA::ULong>(m_nodes[t].default_index) >= n)) {
          refuse();
        }
        for (CORBA::ULong i = 0; i < n; ++i) {
          element();
          if (static_cast<CORBA::Long>(i) == m_nodes[t].default_index) {
            in.octet();
            m_nodes[t].labels.push_back(0);
          } else {
            m_nodes[t].labels.push_back(label(in, disc));
          }
          in.string();
          child(level + 1);
        }
        break;
      }
      case tk_enum: {
        in.string();
        in.string();
        const CORBA::ULong n = in.ulong();
        if (n == 0) refuse();
        for (CORBA::ULong i = 0; i < n; ++i) {
          element();
          in.string();
        }
        m_nodes[t].count = n;
        break;
      }
      case tk_sequence:
      case tk_array:
        child(level + 1);
        m_nodes[t].bound = in.ulong();
        if (kind == tk_array && m_nodes[t].bound == 0) refuse();
        break;
      case tk_alias: {
        // An alias names its type and adds no level of its own; chains of
        // aliases are bounded by MAX_TYPECODES.
        in.string();
        in.string();
        const std::uint32_t c = type_code(in, level);
        m_nodes[t].members.push_back(c);
        m_nodes[t].height = m_nodes[c].height;
        break;
      }
    }
  }

  // The kind of a union's discriminator, aliases removed; refuses kinds
  // that cannot discriminate.
  CORBA::ULong discriminator_kind(std::uint32_t t) const {
    while (m_nodes[t].kind == tk_alias) t = m_nodes[t].members[0];
    switch (m_nodes[t].kind) {
      case tk_short: case tk_ushort: case tk_long: case tk_ulong: case tk_longlong:
      case tk_ulonglong: case tk_boolean: case tk_char: case tk_enum:
        return m_nodes[t].kind;
      default:
        refuse();
    }
  }

  // One discriminator value of kind `disc`.
  static std::int64_t label(Input& in, CORBA::ULong disc) {
    switch (disc) {
      case tk_short: return static_cast<CORBA::Short>(in.ushort());
      case tk_ushort: return in.ushort();
      case tk_long: return static_cast<CORBA::Long>(in.ulong());
      case tk_ulong: case tk_enum: return in.ulong();
      case tk_longlong: case tk_ulonglong: return static_cast<std::int64_t>(in.ulonglong());
      default: return in.octet();  // boolean, char
    }
  }

  // Walks the value of type `t` at nesting `level`.
  void value(Input& in, std::uint32_t t, unsigned level) {
    if (level > BoundedContextReader::MAX_NESTING) refuse();
    element();
    const TypeNode& n = m_nodes[t];
    const auto [size, align] = fixed_size(n.kind);
    if (size > 0) {
      if (n.kind == tk_enum) {
        if (in.ulong() >= n.count) refuse();
      } else if (n.kind == tk_boolean) {
        if (in.octet() > 1) refuse();
      } else {
        in.take(size, align);
      }
      return;
    }
    switch (n.kind) {
      case tk_null:
      case tk_void:
        return;
      case tk_any:
        any(in, level + 1);
        return;
      case tk_TypeCode:
        top_type_code(in, level + 1);
        return;
      case tk_Principal:
        in.octets();
        return;
      case tk_objref:
        object_reference(in);
        return;
      case tk_string:
        in.string(n.bound);
        return;
      case tk_wstring: {
        // GIOP 1.2 and later: a length in octets, then the octets.
        const CORBA::ULong octets = in.ulong();
        if (n.bound > 0 && octets > 4 * static_cast<std::size_t>(n.bound)) refuse();
        in.take(octets, 1);
        return;
      }
      case tk_wchar:
        in.take(in.octet(), 1);
        return;
      case tk_fixed:
        in.take(n.digits / 2u + 1u, 1);
        return;
      case tk_except:
        in.string();  // repository id
        [[fallthrough]];
      case tk_struct:
        for (std::uint32_t m : n.members) value(in, m, level + 1);
        return;
      case tk_alias:
        value(in, n.members[0], level);
        return;
      case tk_union: {
        const std::int64_t d = label(in, discriminator_kind(n.members[0]));
        CORBA::Long chosen = n.default_index;
        for (std::size_t i = 0; i < n.labels.size(); ++i) {
          if (static_cast<CORBA::Long>(i) != n.default_index && n.labels[i] == d) {
            chosen = static_cast<CORBA::Long>(i);
            break;
          }
        }
        if (chosen >= 0) value(in, n.members[static_cast<std::size_t>(chosen) + 1], level + 1);
        return;
      }
      case tk_sequence:
      case tk_array: {
        const CORBA::ULong count = n.kind == tk_sequence ? in.ulong() : n.bound;
        if (n.kind == tk_sequence && n.bound > 0 && count > n.bound) refuse();
        const std::uint32_t content = n.members[0];
        const auto [esize, ealign] = fixed_size(m_nodes[content].kind);
        if (esize > 0) {
          // Basic elements: one check of the whole length, then the bytes
          // (omniORB checks the values of enums and booleans itself).
          if (count > in.remaining() / esize) refuse();
          in.take(count * esize, ealign);
          return;
        }
        for (CORBA::ULong i = 0; i < count; ++i) value(in, content, level + 1);
        return;
      }
      default:
        refuse();
    }
  }

  std::vector<TypeNode> m_nodes;
  std::vector<std::pair<std::size_t, std::uint32_t>> m_starts;  // TypeCode starts
  unsigned m_elements = 0;
};

}  // namespace

void BoundedContextReader::check_encapsulation(const CORBA::Octet* data, CORBA::ULong length) {
  try {
    if (length == 0 || length > MAX_CONTEXT_SIZE) refuse();
    Input in(data, length, 0, false);
    const CORBA::Octet order = in.octet();
    if (order > 1) refuse();
    in.swap((order == 1) != host_is_little_endian());
    Walker().context(in);
  } catch (const Refused&) {
    throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  }
}

CosTransactions::PropagationContext* BoundedContextReader::read(cdrStream& s) {
  std::vector<CORBA::Octet> copy;
  copy.reserve(MAX_CONTEXT_SIZE + 8);
  const std::size_t lead = s.currentInputPtr() % 8;
  try {
    Input in(s, copy, lead);
    Walker().context(in);
  } catch (const Refused&) {
    throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::MARSHAL&) {
    // The stream ended within the context.
    throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  }
  // The copy holds the context at the stream's alignment; omniORB decodes
  // it from there at a cost the walk has bounded.
  CosTransactions::PropagationContext_var ctx = new CosTransactions::PropagationContext;
  try {
    cdrMemoryStream m(copy.data(), copy.size());
    m.setByteSwapFlag(s.unmarshal_byte_swap() != host_is_little_endian());
    m.TCS_C(s.TCS_C());
    m.TCS_W(s.TCS_W());
    m.skipInput(static_cast<CORBA::ULong>(lead));
    ctx.inout() <<= m;
  } catch (const CORBA::SystemException&) {
    throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  }
  return ctx._retn();
}

}  // namespace ZV_OTS
