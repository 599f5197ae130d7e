// ZV_OTS::BoundedContextReader: reads a CosTransactions::PropagationContext
// that came from the wire at a bounded cost.
//
// omniORB's generic decoding of an any and its TypeCode costs time, memory
// and stack without limit in what the bytes describe (anys nested in anys,
// deeply nested TypeCodes). This reader first walks the bytes itself -- the
// context's fields, the TypeCode of implementation_specific_data and the
// any's value -- against the limits below, and only bytes that pass are
// handed to omniORB to build the context, whose cost is then bounded by
// the same limits. Everything else raises CORBA::MARSHAL (minor 0,
// COMPLETED_NO) before a byte of it is decoded by omniORB, and before any
// length read from the bytes is allocated.
//
// What passes: every CDR type an any may hold in a context from another
// transaction service -- basic types, strings, wide strings and chars,
// fixed, enums, object references, structs, unions, exceptions, sequences,
// arrays, aliases, TypeCodes and anys in anys -- within the limits.
// TypeCode indirections may refer back to a TypeCode that is complete
// (omniORB and other ORBs use them for a type that occurs twice); an
// indirection into a TypeCode still being read (a recursive type) is
// refused. Value types, boxed values, abstract and local interfaces and
// natives (which no context needs) are refused as well.
//
// The reader keeps no state between calls and takes no lock; it may run on
// any number of threads at once.
#ifndef ZV_OTS_BOUNDED_CONTEXT_READER_H
#define ZV_OTS_BOUNDED_CONTEXT_READER_H

#include <CosTransactions.hh>

#include <cstddef>

namespace ZV_OTS {

class BoundedContextReader {
 public:
  // The most bytes a context may take, in a service context or as the
  // argument of recreate. A context with its two object references takes
  // a few hundred bytes; the rest is room for implementation_specific_data.
  static constexpr std::size_t MAX_CONTEXT_SIZE = 64 * 1024;
  // The deepest nesting of types within types in
  // implementation_specific_data: every type on the way down counts one
  // level, the innermost basic type included and aliases (which only name
  // a type) excepted, and an any's contents go on one level below the any.
  // A struct holding a sequence of strings takes 3 levels, and so does an
  // any that holds an any that holds a long. omniORB's cost for anys in
  // anys doubles with each level.
  static constexpr unsigned MAX_NESTING = 8;
  // The most TypeCodes (counting every parameter TypeCode once, an
  // indirection not at all) one context may carry, in all its anys and
  // TypeCode values together; each any value brings its own.
  static constexpr unsigned MAX_TYPECODES = 256;
  // The most elements (members, sequence and array elements, object
  // reference profiles, parents) a walk of one context may visit;
  // sequences and arrays of basic types count one each.
  static constexpr unsigned MAX_ELEMENTS = 16 * 1024;

  // Checks that the `length` bytes at `data` are the CDR encapsulation of
  // a PropagationContext within the limits (trailing bytes are allowed);
  // raises CORBA::MARSHAL (0, COMPLETED_NO) otherwise. Reads `data` only;
  // the caller keeps it.
  static void check_encapsulation(const CORBA::Octet* data, CORBA::ULong length);

  // Reads a PropagationContext from `s` at its position, in the stream's
  // byte order, checking it as check_encapsulation does, and builds it with
  // omniORB from the checked bytes. On success `s` is just past the
  // context. Raises CORBA::MARSHAL (0, COMPLETED_NO) for a context that is
  // malformed, longer than the stream or beyond the limits; other
  // exceptions of the stream (a broken connection) pass unchanged. The
  // caller owns the result.
  static CosTransactions::PropagationContext* read(cdrStream& s);
};

}  // namespace ZV_OTS

#endif
