// The way back from an otid's text to the otid: every kind of otid that
// the text functions print is read back, and texts no otid prints as give
// none.
#include <gtest/gtest.h>

#include <string>

#include "platform/ots/OTID.h"
#include "watch/OtidText.h"

namespace {

CosTransactions::otid_t make(CORBA::Long format, const std::string& tid, CORBA::Long bqual) {
  CosTransactions::otid_t o;
  o.formatID = format;
  o.bqual_length = bqual;
  o.tid.length(static_cast<CORBA::ULong>(tid.size()));
  for (std::size_t i = 0; i < tid.size(); ++i) o.tid[static_cast<CORBA::ULong>(i)] = tid[i];
  return o;
}

constexpr CORBA::Long kDefault = 0x5A56454B;

TEST(OtidText, EveryPrintedOtidIsReadBack) {
  // The hexadecimal form and a formatID suffix are printable themselves:
  // such a text is also that of a printable tid of the default formatID.
  struct Case {
    const char* name;
    CosTransactions::otid_t otid;
    std::size_t readings;  // otids that print alike, this one among them
  } cases[] = {
      {"the service's own", make(kDefault, "9f1c0e2a-6d1b-4a51-8f1e-3c2b1a0d4be1ZV", 2), 1},
      {"no branch", make(kDefault, "abc", 0), 1},
      {"all branch", make(kDefault, "abc", 3), 1},
      {"another formatID", make(0x1234, "g-1b", 2), 2},
      {"formatID 0", make(0, "x", 0), 2},
      {"a tid that ends like a formatID", make(kDefault, "t@0x00001234", 0), 2},
      {"a tid that ends like the default formatID", make(kDefault, "t@0x5a56454b", 0), 1},
      {"bytes that do not print", make(kDefault, std::string("a\0b\x7f", 4), 1), 2},
      {"a '/' in the tid", make(7, "a/b", 1), 2},
      {"an empty tid", make(kDefault, "", 0), 2},
      {"a negative bqual_length", make(kDefault, "abc", -1), 2},
      {"bqual_length beyond the tid", make(kDefault, "abc", 9), 2},
      {"a printable tid as the hexadecimal form reads", make(kDefault, "0x00000001:00:0", 0), 2},
      {"a printable tid that no other reading has", make(kDefault, "0x00000001:61:0", 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ZV_OTS_OTID::to_string(c.otid);
    const auto read = ZV_OTS_Vesk_OtidText::parse(text);
    EXPECT_EQ(read.size(), c.readings) << text;
    bool found = false;
    for (const CosTransactions::otid_t& o : read) {
      EXPECT_EQ(ZV_OTS_OTID::to_string(o), text);
      found = found || ZV_OTS_OTID::equals(o, c.otid);
    }
    EXPECT_TRUE(found) << text;
  }
}

TEST(OtidText, TextsNoOtidPrintsAsGiveNone) {
  // Bytes that do not print, more than one '/', a '/' that no branch
  // follows.
  for (const char* text : {"", "a/b/c", "abc/", "/", "a b", "tab\there", "\x80x", "a//b"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ZV_OTS_Vesk_OtidText::parse(text).empty());
  }
}

}  // namespace
