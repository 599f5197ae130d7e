// The bounded reader of received transaction contexts: well-formed contexts
// decode exactly as omniORB encoded them, whatever their
// implementation_specific_data holds within the limits; malformed ones and
// ones beyond the limits raise MARSHAL without allocating what they claim.
#include <gtest/gtest.h>

#include <ZV_Test.hh>
#include <omniORB4/cdrStream.h>
#include <omniORB4/dynAny.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/ots/BoundedContextReader.h"
#include "platform/ots/ContextPropagation.h"
#include "tests/support/RawGiop.h"
#include "tests/support/TestOrb.h"

// The largest single allocation of the process since the last reset: a
// reader that believed a claimed length would ask for it. (GCC takes the
// replaced operators' malloc and free for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// Array allocations count too, because the library's default operator new[] forwards here. The
// size is recorded before malloc runs, so even a huge request that fails leaves its mark.
void* operator new(std::size_t n) {
  std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen` with the current maximum, so the loop ends either when n has
  // been stored or when another thread has already recorded something at least as large.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would be taken for exhaustion here, so a request for zero
  // bytes becomes one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ZV_OTS::BoundedContextReader;
using ZV_Test::Bytes;
using ZV_Test::CdrWriter;

class BoundedContextReaderTest : public ::testing::Test {
 protected:
  // One ORB serves all the tests of the suite. The static helpers below use s_orb, so they may run
  // only between suite set-up and tear-down.
  static void SetUpTestSuite() { s_orb = new ZV_Test::TestOrb; }
  static void TearDownTestSuite() {
    delete s_orb;
    s_orb = nullptr;
  }

  // A context with real references and an otid, carrying `data`.
  static CosTransactions::PropagationContext context(const CORBA::Any& data) {
    CosTransactions::PropagationContext ctx;
    ctx.timeout = 30;
    CORBA::Object_var obj = s_orb->orb()->string_to_object("corbaloc::127.0.0.1:9/Coordinator");
    // _unchecked_narrow asks the remote object nothing about its type, so no server has to listen
    // at the address. Coordinator and terminator come from the same reference.
    ctx.current.coord = CosTransactions::Coordinator::_unchecked_narrow(obj.in());
    ctx.current.term = CosTransactions::Terminator::_unchecked_narrow(obj.in());
    ctx.current.otid.formatID = 0x5A56;
    ctx.current.otid.bqual_length = 2;
    ctx.current.otid.tid.length(6);
    for (CORBA::ULong i = 0; i < 6; ++i) ctx.current.otid.tid[i] = static_cast<CORBA::Octet>(i + 1);
    ctx.implementation_specific_data = data;
    return ctx;
  }

  static Bytes encode(const CosTransactions::PropagationContext& ctx) {
    // The returned sequence is freed with its _var at the end of the function, hence the copy into
    // Bytes.
    CORBA::OctetSeq_var seq = ZV_OTS::encode_propagation_context(ctx);
    return Bytes(seq->get_buffer(), seq->get_buffer() + seq->length());
  }

  // Compares two contexts field by field, the any by its TypeCode and its
  // value (omniORB leaves some padding of its TypeCode encodings unset, so
  // encodings do not compare byte for byte).
  static void expect_same(const CosTransactions::PropagationContext& a,
                          const CosTransactions::PropagationContext& b) {
    EXPECT_EQ(a.timeout, b.timeout);
    auto same_identity = [](const CosTransactions::TransIdentity& x,
                            const CosTransactions::TransIdentity& y) {
      // _is_equivalent compares the references locally and does not call their target.
      EXPECT_TRUE(x.coord->_is_equivalent(y.coord.in()));
      EXPECT_TRUE(x.term->_is_equivalent(y.term.in()));
      EXPECT_EQ(x.otid.formatID, y.otid.formatID);
      EXPECT_EQ(x.otid.bqual_length, y.otid.bqual_length);
      // An ASSERT returns only from this lambda. It keeps the loop below from indexing y.otid.tid
      // beyond its end, while the comparison of the remaining identities goes on.
      ASSERT_EQ(x.otid.tid.length(), y.otid.tid.length());
      for (CORBA::ULong i = 0; i < x.otid.tid.length(); ++i) EXPECT_EQ(x.otid.tid[i], y.otid.tid[i]);
    };
    same_identity(a.current, b.current);
    ASSERT_EQ(a.parents.length(), b.parents.length());
    for (CORBA::ULong i = 0; i < a.parents.length(); ++i) same_identity(a.parents[i], b.parents[i]);
    CORBA::TypeCode_var ta = a.implementation_specific_data.type();
    CORBA::TypeCode_var tb = b.implementation_specific_data.type();
    // The types have to agree before the values are worth comparing. A failure here leaves
    // expect_same but not the calling test.
    ASSERT_TRUE(ta->equal(tb.in()));
    CORBA::Object_var obj = s_orb->orb()->resolve_initial_references("DynAnyFactory");
    DynamicAny::DynAnyFactory_var factory = DynamicAny::DynAnyFactory::_narrow(obj.in());
    DynamicAny::DynAny_var da = factory->create_dyn_any(a.implementation_specific_data);
    DynamicAny::DynAny_var db = factory->create_dyn_any(b.implementation_specific_data);
    EXPECT_TRUE(da->equal(db.in()));
    // A DynAny made by the factory lives until destroy is called; dropping the _var gives up only
    // the reference.
    da->destroy();
    db->destroy();
  }

  static ZV_Test::TestOrb* s_orb;
};

ZV_Test::TestOrb* BoundedContextReaderTest::s_orb = nullptr;

// Builds a struct that mixes strings, a double, an enum and two sequences, one of them of unions
// with a different branch set in each of its three elements. One value thus takes the reader
// through many kinds of TypeCode.
ZV_Test::Record record(const char* name) {
  ZV_Test::Record r;
  r.name = name;
  r.weight = 2.5;
  r.shade = ZV_Test::green;
  r.choices.length(3);
  r.choices[0].text("first");
  r.choices[1].number(-1.25);
  ZV_Test::Octets raw;
  raw.length(3);
  raw[0] = 7;
  r.choices[2].raw(raw);
  r.tags.length(2);
  r.tags[0] = "a";
  r.tags[1] = "bc";
  return r;
}

struct WellFormed {
  const char* name;
  std::function<void(CORBA::Any&)> fill;
};

// Each case goes through both ways in: decoding an encapsulation, and reading from a stream at
// eight different offsets. Both results are compared with the context that was encoded.
TEST_F(BoundedContextReaderTest, WellFormedContextsDecodeExactly) {
  const WellFormed cases[] = {
      {"empty any", [](CORBA::Any&) {}},
      {"long", [](CORBA::Any& a) { a <<= CORBA::Long(-7); }},
      {"double", [](CORBA::Any& a) { a <<= CORBA::Double(3.5); }},
      {"string", [](CORBA::Any& a) { a <<= "a transaction service's note"; }},
      {"enum", [](CORBA::Any& a) { a <<= ZV_Test::blue; }},
      {"struct", [](CORBA::Any& a) { a <<= record("one"); }},
      {"struct twice", [](CORBA::Any& a) {
         ZV_Test::Pair p;
         // Both members have the type Record, so its TypeCode occurs twice in the encoding of
         // Pair.
         p.first = record("one");
         p.second = record("two");
         a <<= p;
       }},
      {"octet sequence", [](CORBA::Any& a) {
         ZV_Test::Octets o;
         o.length(100);
         for (CORBA::ULong i = 0; i < 100; ++i) o[i] = static_cast<CORBA::Octet>(i);
         a <<= o;
       }},
      {"string sequence", [](CORBA::Any& a) {
         ZV_Test::Strings s;
         s.length(2);
         s[0] = "x";
         s[1] = "yz";
         a <<= s;
       }},
      {"any in any", [](CORBA::Any& a) {
         CORBA::Any inner;
         inner <<= record("inner");
         a <<= inner;
       }},
      {"any in any in any", [](CORBA::Any& a) {
         CORBA::Any inner, middle;
         inner <<= CORBA::ULong(42);
         middle <<= inner;
         a <<= middle;
       }},
      {"as deep as the limits allow, with a large value", [](CORBA::Any& a) {
         // Six anys within implementation_specific_data, the innermost
         // holding 16 000 octets: 8 levels.
         ZV_Test::Octets o;
         o.length(16000);
         for (CORBA::ULong i = 0; i < o.length(); ++i) o[i] = static_cast<CORBA::Octet>(i);
         CORBA::Any inner;
         inner <<= o;
         for (int i = 0; i < 5; ++i) {
           CORBA::Any outer;
           outer <<= inner;
           // Each pass wraps the value in one more any: one before the loop, six after five
           // passes. Inserting the result into `a` puts all six inside
           // implementation_specific_data.
           inner = outer;
         }
         a <<= inner;
       }},
      {"TypeCode", [](CORBA::Any& a) { a <<= ZV_Test::_tc_Pair; }},
      {"object reference", [](CORBA::Any& a) {
         CORBA::Object_var obj = s_orb->orb()->string_to_object("corbaloc::127.0.0.1:9/x");
         a <<= obj.in();
       }},
      {"a context in the context", [](CORBA::Any& a) {
         CORBA::Any none;
         CosTransactions::PropagationContext inner = context(none);
         inner.parents.length(1);
         // context() leaves parents empty, so this is the case in which omniORB encodes a parents
         // sequence with an element in it.
         inner.parents[0] = inner.current;
         a <<= inner;
       }},
  };
  for (const WellFormed& c : cases) {
    SCOPED_TRACE(c.name);
    CORBA::Any data;
    c.fill(data);
    const CosTransactions::PropagationContext ctx = context(data);
    const Bytes bytes = encode(ctx);
    // From an encapsulation, as a service context carries it.
    CosTransactions::PropagationContext_var decoded;
    ASSERT_NO_THROW(decoded = ZV_OTS::decode_propagation_context(
                        bytes.data(), static_cast<CORBA::ULong>(bytes.size())));
    expect_same(decoded.in(), ctx);
    // From a stream at every alignment, as recreate's request body is read.
    for (CORBA::ULong lead = 0; lead < 8; ++lead) {
      SCOPED_TRACE(lead);
      cdrMemoryStream s;
      // The leading octets shift the start of the context, and 0 to 7 cover every position
      // relative to CDR's 8-byte alignment. With a lead of 3, for example, the first ulong is
      // padded to offset 4, and the reader has to skip that same octet of padding.
      for (CORBA::ULong i = 0; i < lead; ++i) s.marshalOctet(0);
      ctx >>= s;
      CORBA::ULong(0xC0FFEE) >>= s;  // what follows the context stays in place
      // Skips only the leading octets, not the padding after them, which is left to the reader.
      s.skipInput(lead);
      CosTransactions::PropagationContext_var read;
      ASSERT_NO_THROW(read = BoundedContextReader::read(s));
      expect_same(read.in(), ctx);
      CORBA::ULong after = 0;
      after <<= s;
      // The marker is read correctly only if the reader consumed the context to its last octet and
      // no further.
      EXPECT_EQ(after, 0xC0FFEEu);
    }
  }
  // omniORB writes a type's second occurrence as an indirection, which the
  // reader follows.
  {
    CORBA::Any data;
    ZV_Test::Pair p;
    p.first = record("one");
    p.second = record("two");
    data <<= p;
    const Bytes bytes = encode(context(data));
    const Bytes indirection{0xff, 0xff, 0xff, 0xff};
    // The bytes are only searched here, to show that the encoding really contains the indirection
    // marker; the "struct twice" case above decodes the same value.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), indirection.begin(), indirection.end()),
              bytes.end());
  }
  // The value itself comes through, not only its bytes.
  CORBA::Any data;
  data <<= record("checked");
  const Bytes bytes = encode(context(data));
  CosTransactions::PropagationContext_var decoded =
      ZV_OTS::decode_propagation_context(bytes.data(), static_cast<CORBA::ULong>(bytes.size()));
  const ZV_Test::Record* r = nullptr;
  // The extracted pointer refers to storage owned by the any, so it must not be deleted and is
  // valid only as long as `decoded` lives.
  ASSERT_TRUE(decoded->implementation_specific_data >>= r);
  EXPECT_STREQ(r->name.in(), "checked");
  EXPECT_EQ(r->weight, 2.5);
  ASSERT_EQ(r->choices.length(), 3u);
  EXPECT_EQ(r->choices[1].number(), -1.25);
  EXPECT_STREQ(r->tags[1].in(), "bc");
}

// An encapsulated context whose any is written by `any`.
Bytes encapsulated(const std::function<void(CdrWriter&)>& any, CORBA::ULong tid_length = 4,
                   CORBA::ULong parents = 0) {
  // The writer starts with the byte-order octet, 1 for little-endian, so that alignment counts
  // from it. The tid length and the number of parents are parameters so that a case can claim more
  // than the buffer holds.
  CdrWriter w;
  w.octet(1);
  ZV_Test::write_context_head(w, tid_length, parents);
  any(w);
  return w.bytes();
}

std::function<void(CdrWriter&)> nested_anys(unsigned n) {
  return [n](CdrWriter& w) { ZV_Test::write_nested_anys(w, n); };
}

std::function<void(CdrWriter&)> nested_sequences(unsigned n) {
  return [n](CdrWriter& w) { ZV_Test::write_nested_sequences(w, n); };
}

// An encapsulated TypeCode parameter list of a complex kind.
Bytes parameters(const std::function<void(CdrWriter&)>& body) {
  // A fresh writer makes alignment count from this list's own byte-order octet, as CDR requires of
  // an encapsulation, wherever the bytes are placed later.
  CdrWriter w;
  w.octet(1);
  body(w);
  return w.bytes();
}

// An any whose TypeCode is `n` aliases of each other around long.
std::function<void(CdrWriter&)> aliases(unsigned n) {
  return [n](CdrWriter& w) {
    Bytes tc = CdrWriter().ulong(3).bytes();
    for (unsigned i = 0; i < n; ++i) {
      // `tc` was built from offset 0 and raw bytes bring no padding of their own, so the align
      // puts its leading kind on a 4-byte boundary.
      const Bytes p = parameters([&](CdrWriter& q) { q.string("IDL:A:1.0").string("A").align(4).raw(tc); });
      // Each pass wraps the previous TypeCode in one more alias, so n aliases make n + 1 TypeCodes
      // with the long at the core: n = 2 gives three.
      tc = CdrWriter().ulong(21).octets(p).bytes();
    }
    // The value is a single long, since aliases add nothing to the encoding of a value.
    w.raw(tc).ulong(0);
  };
}

struct Malformed {
  const char* name;
  Bytes bytes;
  bool encapsulation_only = false;  // a stream has no byte-order octet
};

// Each case is decoded as an encapsulation and, where that applies, again from a stream. Besides
// the exception, the test checks the largest single allocation made on the way.
TEST_F(BoundedContextReaderTest, MalformedContextsRaiseMarshal) {
  const unsigned max = BoundedContextReader::MAX_NESTING;
  std::vector<Malformed> cases = {
      {"empty", {}},
      {"bad byte order", [] {
         // All but the first octet is well formed. The stream pass drops that octet and would
         // decode the rest, which is why the case is marked for encapsulations only.
         Bytes b = encapsulated(nested_anys(0));
         b[0] = 2;
         return b;
       }(), true},
      {"tid longer than the buffer", encapsulated(nested_anys(0), 0xFFFFFFF0u)},
      {"parents beyond the buffer", encapsulated(nested_anys(0), 4, 0xFFFFFFFFu)},
      {"anys one deeper than the limit", encapsulated(nested_anys(max))},
      {"anys 32 deep", encapsulated(nested_anys(32))},
      {"sequences one deeper than the limit", encapsulated(nested_sequences(max))},
      {"sequences 5000 deep", encapsulated(nested_sequences(5000))},
      {"long sequence beyond the buffer", encapsulated([](CdrWriter& w) {
         w.ulong(19).octets(parameters([](CdrWriter& p) { p.ulong(3).ulong(0); }));
         // 0x40000000 longs of 4 bytes make exactly 2^32 bytes, which is 0 in 32-bit arithmetic. A
         // bounds check that multiplied in 32 bits would let this through.
         w.ulong(0x40000000);
       })},
      {"sequence of empty structs beyond the element budget", encapsulated([](CdrWriter& w) {
         // A struct without members takes no bytes, so the remaining buffer puts no limit on how
         // many elements can be claimed; only a count of elements does.
         const Bytes empty = parameters([](CdrWriter& p) { p.string("IDL:E:1.0").string("E").ulong(0); });
         w.ulong(19).octets(parameters([&](CdrWriter& p) { p.ulong(15).octets(empty).ulong(0); }));
         w.ulong(0xFFFFFFFFu);
       })},
      {"repository id beyond the buffer", encapsulated([](CdrWriter& w) {
         w.ulong(14).octets(parameters([](CdrWriter& p) { p.ulong(0x7FFFFFFF); }));
       })},
      {"string value beyond the buffer", encapsulated([](CdrWriter& w) {
         // A length this close to 2^32 wraps round when added to a 32-bit position of 0x100 or
         // more, so the length has to be compared with what remains.
         w.ulong(18).ulong(0).ulong(0xFFFFFF00u);
       })},
      {"unknown kind", encapsulated([](CdrWriter& w) { w.ulong(99); })},
      {"value type", encapsulated([](CdrWriter& w) {
         w.ulong(29).octets(parameters([](CdrWriter& p) {
           p.string("IDL:V:1.0").string("V").ushort(0).ulong(0).ulong(0);
         }));
       })},
      {"indirection to itself", encapsulated([](CdrWriter& w) {
         // An indirection's offset counts from the offset field itself, so -4 leads back to the
         // marker just before it.
         w.ulong(0xFFFFFFFFu).ulong(static_cast<CORBA::ULong>(-4));
       })},
      {"indirection forwards", encapsulated([](CdrWriter& w) {
         // Counted from the offset field, 8 passes over the 3 and lands on the closing 0. The
         // target lies inside the buffer, so it is the direction that makes this malformed.
         w.ulong(0xFFFFFFFFu).ulong(8).ulong(3).ulong(0);
       })},
      {"indirection into no TypeCode", encapsulated([](CdrWriter& w) {
         // The target is 12 octets before the marker: inside the buffer, but in the head of the
         // context, where no TypeCode begins.
         w.ulong(0xFFFFFFFFu).ulong(static_cast<CORBA::ULong>(-16));
       })},
      {"recursive struct", [] {
         // struct S { sequence<S> s; }: the member's content is an
         // indirection back to S while S is still being read.
         CdrWriter w;
         w.octet(1);
         ZV_Test::write_context_head(w);
         // Taken before the kind is written, so it is the position of S's TypeCode only because
         // the head ends on a 4-byte boundary.
         const std::size_t s_start = w.size();
         w.ulong(15);
         const std::size_t length_at = w.size();
         w.ulong(0);  // patched
         const std::size_t enc = w.size();
         w.octet(1);
         // Alignment inside the encapsulation counts from `enc`, which is
         // 4-aligned in the outer buffer: the writer's own alignment fits.
         w.string("IDL:S:1.0").string("S").ulong(1).string("s");
         w.ulong(19);
         const std::size_t seq_length_at = w.size();
         w.ulong(0);
         const std::size_t seq_enc = w.size();
         w.octet(1).align(4);
         w.ulong(0xFFFFFFFFu);
         const std::size_t offset_at = w.size();
         // The offset is negative, from this field back to S. If S began at 100, the field would
         // be at 164 and hold -64.
         w.ulong(static_cast<CORBA::ULong>(static_cast<long>(s_start) - static_cast<long>(offset_at)));
         w.ulong(0);  // bound
         // Both lengths count from the byte-order octet of their encapsulation and are known only
         // once its content is complete, so they are filled in last.
         w.patch_ulong(seq_length_at, static_cast<CORBA::ULong>(w.size() - seq_enc));
         w.patch_ulong(length_at, static_cast<CORBA::ULong>(w.size() - enc));
         w.ulong(0);  // value: an empty sequence
         return w.bytes();
       }()},
      {"aliases of aliases beyond the TypeCode budget",
       encapsulated(aliases(BoundedContextReader::MAX_TYPECODES))},
      {"larger than a context may be", encapsulated([](CdrWriter& w) {
         w.ulong(19).octets(parameters([](CdrWriter& p) { p.ulong(10).ulong(0); }));
         const CORBA::ULong n = BoundedContextReader::MAX_CONTEXT_SIZE;
         // The octets claimed are really present, so nothing is truncated; together with the head
         // they exceed the maximum size.
         w.ulong(n).raw(Bytes(n, 0));
       })},
  };
  // Every cut of a well-formed context is a truncated one.
  CORBA::Any data;
  data <<= record("cut");
  const Bytes whole = encode(context(data));
  // Tries the lengths 1, 4, 7 and so on, always short of the whole. As 3 has no factor in common
  // with 8, the cuts fall at every alignment.
  for (std::size_t n = 1; n < whole.size(); n += 3) {
    cases.push_back({"truncated", Bytes(whole.begin(), whole.begin() + static_cast<long>(n))});
  }
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut contexts all share one name; the size tells them apart in a failure message.
    SCOPED_TRACE(c.bytes.size());
    // Reset just before decoding, so that the large buffers made while building the cases do not
    // count.
    g_largest_allocation = 0;
    try {
      CosTransactions::PropagationContext_var ctx = ZV_OTS::decode_propagation_context(
          c.bytes.data(), static_cast<CORBA::ULong>(c.bytes.size()));
      ADD_FAILURE() << "decoded";
    } catch (const CORBA::MARSHAL& e) {
      // The exception is caught by hand because its minor code and completion status are checked
      // as well, which EXPECT_THROW alone would not do.
      EXPECT_EQ(e.minor(), 0u);
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    }
    // The bound is the same whatever length a case claims, so an allocation of a claimed size such
    // as 0xFFFFFFF0 would exceed it.
    EXPECT_LT(g_largest_allocation.load(), 2 * BoundedContextReader::MAX_CONTEXT_SIZE);
    // The same bytes in a request body (after the byte-order octet).
    if (c.bytes.size() > 1 && !c.encapsulation_only) {
      cdrMemoryStream s;
      // The cases are written little-endian, and the stream has no byte-order octet to say so; the
      // flag tells it instead.
      s.setByteSwapFlag(1);
      // A filler takes the place of the byte-order octet. Without it everything after would move
      // by one and the padding would no longer fit the alignment.
      s.marshalOctet(0);
      s.put_octet_array(c.bytes.data() + 1, static_cast<int>(c.bytes.size() - 1));
      s.skipInput(1);
      g_largest_allocation = 0;
      EXPECT_THROW(CosTransactions::PropagationContext_var ctx = BoundedContextReader::read(s),
                   CORBA::MARSHAL);
      // The extra allowance grows with the octets really present, not with the lengths they claim.
      EXPECT_LT(g_largest_allocation.load(), 2 * BoundedContextReader::MAX_CONTEXT_SIZE +
                                                 4 * c.bytes.size());
    }
  }
}

// The counterpart of the cases one step beyond the limits: together they fix each limit from both
// sides.
TEST_F(BoundedContextReaderTest, NestingAndTypeCodesUpToTheLimitsPass) {
  const unsigned max = BoundedContextReader::MAX_NESTING;
  // One any or sequence fewer than MAX_NESTING still decodes, while MAX_NESTING of them are
  // refused above. For the aliases, MAX_TYPECODES - 1 of them plus the long come to exactly
  // MAX_TYPECODES.
  for (const Bytes& b : {encapsulated(nested_anys(max - 1)), encapsulated(nested_sequences(max - 1)),
                         encapsulated(aliases(BoundedContextReader::MAX_TYPECODES - 1))}) {
    CosTransactions::PropagationContext_var ctx;
    ASSERT_NO_THROW(ctx = ZV_OTS::decode_propagation_context(b.data(),
                                                             static_cast<CORBA::ULong>(b.size())));
  }
}

}  // namespace
