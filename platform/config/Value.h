// ZV_Config::Value: one configuration value set from code or a command line.
#ifndef ZV_CONFIG_VALUE_H
#define ZV_CONFIG_VALUE_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ZV_Config {

using StringList = std::vector<std::string>;
using Value = std::variant<std::int64_t, bool, std::string, StringList>;

// Reads a command-line value: an integer (decimal, or hexadecimal with 0x),
// "true" or "false", else the text itself as a string.
Value parse_value(const std::string& text);

}  // namespace ZV_Config

#endif
