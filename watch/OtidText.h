// ZV_OTS_Vesk_OtidText: the way back from the text of an otid
// (ZV_OTS_OTID::to_string) to the otid, so that a transaction named by its
// text is found by its bytes, without making the text of every one.
//
// Pure functions; any thread, no lock.
#ifndef ZV_WATCH_OTID_TEXT_H
#define ZV_WATCH_OTID_TEXT_H

#include <CosTransactions.hh>

#include <string>
#include <vector>

namespace ZV_OTS_Vesk_OtidText {

// Every otid whose text is exactly `text`: none for a text that no otid
// prints as, at most three otherwise (a printable tid may end in what reads
// as a formatID suffix, and may read as the hexadecimal form). The result
// is the caller's.
std::vector<CosTransactions::otid_t> parse(const std::string& text);

}  // namespace ZV_OTS_Vesk_OtidText

#endif
