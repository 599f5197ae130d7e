/*
 * Answers configuration keys from overrides held in memory, then from a TOML tree parsed once in
 * the constructor, then from the domain's own name and directory. The typed getters go through
 * lookup, which yields a Value whatever its type, and then check that type themselves. A wrong
 * type is passed to report_mismatch and reads as absent. The mutex covers the overrides and the
 * set of reported keys, while the parsed tree is read without it because it no longer changes.
 */
#include "platform/config/DomainConfiguration.h"

#include <toml++/toml.h>

#include <cstdio>
#include <sstream>

namespace ZV_Config {

namespace {

// Empty parts are kept, so "a::b" gives "a", "" and "b", and an empty key gives one empty part. A
// dot is an ordinary character here and stays inside its part.
std::vector<std::string> split_key(const char* key) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = key; *p; ++p) {
    if (*p == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Unlike split_key, this drops empty parts: "a..b" gives "a" and "b", and an empty name gives no
// parts, which leaves only the root to search.
std::vector<std::string> split_dots(const std::string& name) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name) {
    if (c == '.') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The case numbers are positions in the Value variant, so a change to the order of its
// alternatives must be matched here.
const char* type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "integer";
    case 1: return "boolean";
    case 2: return "string";
    default: return "list of strings";
  }
}

}  // namespace

struct DomainConfiguration::Impl {
  toml::table root;
  bool loaded = false;

  // The node at `path` below `table`, or null.
  static const toml::node* find(const toml::table& table,
                                const std::vector<std::string>& path) {
    const toml::node* node = &table;
    for (const std::string& part : path) {
      const toml::table* t = node->as_table();
      // A path that runs through a plain value, such as a key below an integer, counts as not
      // found.
      if (!t) return nullptr;
      node = t->get(part);
      if (!node) return nullptr;
    }
    return node;
  }

  // Converts a TOML node; returns false (and the node's type name) for
  // types that no reader takes.
  static bool convert(const toml::node& node, Value& out, std::string& type) {
    if (auto i = node.as_integer()) {
      out = static_cast<std::int64_t>(i->get());
      return true;
    }
    if (auto b = node.as_boolean()) {
      out = b->get();
      return true;
    }
    if (auto s = node.as_string()) {
      out = s->get();
      return true;
    }
    if (auto a = node.as_array()) {
      StringList list;
      for (const toml::node& e : *a) {
        auto s = e.as_string();
        // One element of another type rejects the whole array; `out` keeps its former value. An
        // empty array passes as an empty list.
        if (!s) {
          type = "array with non-string elements";
          return false;
        }
        list.push_back(s->get());
      }
      out = std::move(list);
      return true;
    }
    std::ostringstream name;
    name << node.type();
    type = name.str();
    return false;
  }
};

DomainConfiguration::DomainConfiguration(const Source& source,
                                         const std::string& orb_name)
    : m_orb_name(orb_name), m_impl(std::make_unique<Impl>()) {
  if (!source.file.empty()) {
    m_file_path = source.file;
    // A file named DIR/NAME.toml is the domain NAME of DIR.
    const std::string& f = source.file;
    const std::string suffix = ".toml";
    // The size test demands at least one character before the suffix. For "/etc/app/prod.toml" the
    // slash is at 8 and start is 9, so the name has 18 - 5 - 9 = 4 characters, "prod", and the
    // directory is "/etc/app". A file without the suffix is still read, but has no domain name.
    if (f.size() > suffix.size() &&
        f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::size_t slash = f.find_last_of('/');
      m_domains_dir = slash == std::string::npos ? "." : f.substr(0, slash);
      const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
      m_domain_name = f.substr(start, f.size() - suffix.size() - start);
    }
  } else if (!source.domain_name.empty()) {
    m_domains_dir = source.domains_dir;
    m_domain_name = source.domain_name;
    m_file_path = (m_domains_dir.empty() ? std::string(".") : m_domains_dir) +
                  "/" + m_domain_name + ".toml";
  }
  if (m_file_path.empty()) return;
  try {
    m_impl->root = toml::parse_file(m_file_path);
    m_impl->loaded = true;
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    const auto& where = e.source().begin;
    if (where.line == 0) {
      msg << m_file_path << ": " << e.description();
    } else {
      msg << m_file_path << ":" << where.line << ":" << where.column << ": "
          << e.description();
    }
    throw ConfigError(msg.str());
  }
}

DomainConfiguration::~DomainConfiguration() = default;

bool DomainConfiguration::lookup(const char* key, Value& out,
                                 std::string& found_type) {
  // Cleared first because callers read it after a false return: empty means absent, non-empty
  // means present with a type that cannot be converted.
  found_type.clear();
  if (!key) return false;
  {
    // The lock ends with this block, before the search of the file. The value is copied out, so a
    // later set_override cannot change what the caller got.
    ZV_MutexLock lock(m_mutex);
    auto it = m_overrides.find(key);
    if (it != m_overrides.end()) {
      out = it->second;
      return true;
    }
  }
  const std::vector<std::string> path = split_key(key);
  if (m_impl->loaded) {
    // Most specific scope first: scopes.a.b, scopes.a, then the root.
    const std::vector<std::string> scope = split_dots(m_orb_name);
    // Counts n down from the full scope to 0, the decrement happening in the test so that 0 is
    // still visited. For the ORB name "a.b" and key "x:y", n = 2, 1, 0 tries scopes.a.b.x.y,
    // scopes.a.x.y and x.y.
    for (std::size_t n = scope.size() + 1; n-- > 0;) {
      std::vector<std::string> full;
      if (n > 0) {
        full.push_back("scopes");
        full.insert(full.end(), scope.begin(), scope.begin() + n);
      }
      full.insert(full.end(), path.begin(), path.end());
      if (const toml::node* node = Impl::find(m_impl->root, full)) {
        // The first scope that has the key decides. An unusable value there hides a good one in an
        // outer scope, so the search stops instead of falling back.
        if (Impl::convert(*node, out, found_type)) return true;
        return false;  // present with a type no reader takes
      }
    }
  }
  // Reached only when neither an override nor the file has the key, so both can replace these
  // built-in answers.
  if (path.size() == 1 && path[0] == "config_domains_dir" && !m_domain_name.empty()) {
    out = m_domains_dir;
    return true;
  }
  if (path.size() == 1 && path[0] == "domain_name" && !m_domain_name.empty()) {
    out = m_domain_name;
    return true;
  }
  return false;
}

void DomainConfiguration::report_mismatch(const char* key,
                                          const std::string& found,
                                          const char* wanted) {
  {
    ZV_MutexLock lock(m_mutex);
    // insert tells whether the key is new, which makes the check and the record one step under the
    // lock: of two threads reporting the same key, one prints. Keys are recorded without the
    // wanted type, so a second mismatch of another kind stays silent. Printing happens after the
    // lock is released.
    if (!m_reported.insert(key).second) return;
  }
  std::fprintf(stderr,
               "ZV_Configuration: %s: key %s is %s, expected %s; using its default\n",
               m_file_path.empty() ? "(overrides)" : m_file_path.c_str(), key,
               found.c_str(), wanted);
}

template <class T>
const T* DomainConfiguration::lookup_as(const char* key, Value& holder, const char* wanted) {
  std::string found;
  if (!lookup(key, holder, found)) {
    if (!found.empty()) report_mismatch(key, found, wanted);
    return nullptr;
  }
  // The pointer returned refers into `holder`, so it is valid only while the caller keeps that
  // Value alive and unchanged.
  if (const T* t = std::get_if<T>(&holder)) return t;
  report_mismatch(key, type_name(holder), wanted);
  return nullptr;
}

CORBA::Boolean DomainConfiguration::get_long(const char* key, CORBA::Long& value) {
  Value v;
  const std::int64_t* n = lookup_as<std::int64_t>(key, v, "an integer");
  if (!n) return false;
  // Checked before the narrowing cast: 2147483647 passes, while 2147483648 is reported and leaves
  // `value` untouched.
  if (*n < INT32_MIN || *n > INT32_MAX) {
    report_mismatch(key, "an integer outside 32 bits", "a 32-bit integer");
    return false;
  }
  value = static_cast<CORBA::Long>(*n);
  return true;
}

bool DomainConfiguration::get_int64(const char* key, std::int64_t& value) {
  Value v;
  const std::int64_t* n = lookup_as<std::int64_t>(key, v, "an integer");
  if (n) value = *n;
  return n != nullptr;
}

CORBA::Boolean DomainConfiguration::get_boolean(const char* key,
                                                CORBA::Boolean& value) {
  Value v;
  const bool* b = lookup_as<bool>(key, v, "a boolean");
  if (b) value = *b;
  return b != nullptr;
}

CORBA::Boolean DomainConfiguration::get_string(const char* key, CORBA::String_out value) {
  Value v;
  const std::string* s = lookup_as<std::string>(key, v, "a string");
  // The getter's Value goes away on return, so the text is copied into storage that the caller
  // releases.
  if (s) value = CORBA::string_dup(s->c_str());
  return s != nullptr;
}

bool DomainConfiguration::get_string_list(const char* key, StringList& value) {
  Value v;
  std::string found;
  // Does not use lookup_as, since two alternatives are acceptable here and that helper would
  // report a single string as a mismatch.
  if (!lookup(key, v, found)) {
    if (!found.empty()) report_mismatch(key, found, "a list of strings");
    return false;
  }
  if (const StringList* l = std::get_if<StringList>(&v)) {
    value = *l;
    return true;
  }
  // A single string stands for a list of one.
  if (const std::string* s = std::get_if<std::string>(&v)) {
    value = StringList{*s};
    return true;
  }
  report_mismatch(key, type_name(v), "a list of strings");
  return false;
}

bool DomainConfiguration::get_value(const char* key, Value& value) {
  std::string found;
  return lookup(key, value, found);
}

void DomainConfiguration::set_override(const std::string& key, Value value) {
  ZV_MutexLock lock(m_mutex);
  // Replaces an earlier override of the same key. The type is not checked until a getter reads it.
  m_overrides[key] = std::move(value);
}

}  // namespace ZV_Config
