#include "platform/config/Value.h"

#include <cerrno>
#include <cstdlib>

namespace ZV_Config {

Value parse_value(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (!text.empty()) {
    errno = 0;
    char* end = nullptr;
    // Decimal, or hexadecimal with 0x; a leading zero is not octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long n = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno == 0 && end && *end == '\0') return static_cast<std::int64_t>(n);
  }
  return text;
}

}  // namespace ZV_Config
