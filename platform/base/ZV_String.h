// ZV_String: an owned character string.
#ifndef ZV_BASE_ZV_STRING_H
#define ZV_BASE_ZV_STRING_H

#include <string>
#include <string_view>

class ZV_String {
 public:
  ZV_String() = default;
  ZV_String(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit by design
  ZV_String(std::string text) : m_text(std::move(text)) {}   // NOLINT
  ZV_String(std::string_view text) : m_text(text) {}         // NOLINT

  // The text, terminated by a zero; valid while the string is unchanged.
  const char* c_str() const { return m_text.c_str(); }
  std::size_t size() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }
  const std::string& str() const { return m_text; }

  ZV_String& operator+=(std::string_view more) {
    m_text += more;
    return *this;
  }
  friend bool operator==(const ZV_String& a, const ZV_String& b) {
    return a.m_text == b.m_text;
  }
  friend bool operator==(const ZV_String& a, const char* b) {
    return b != nullptr && a.m_text == b;
  }

 private:
  std::string m_text;
};

#endif
