// ZV_Config::DomainConfiguration: the platform's configuration, read from a
// TOML configuration domain file and seen through one ORB name.
//
// Keys are scoped with ':' in code and are TOML tables in the file:
// "plugins:ots_vesk:transaction_timeout_period" is
//   [plugins.ots_vesk]
//   transaction_timeout_period = 1000
// An ORB named "a.b" looks a key up in [scopes.a.b], then [scopes.a], then
// the file's root. Overrides set from code win over the file at every scope.
//
// Besides the file's own keys, "config_domains_dir" and "domain_name" answer
// the domain this configuration was opened with (when the file does not set
// them), so that a second ORB can be opened in the same domain.
//
// Thread-safe: the file is read once at construction; overrides and the
// record of reported type mismatches are guarded by an internal mutex
// (innermost lock).
#ifndef ZV_CONFIG_DOMAIN_CONFIGURATION_H
#define ZV_CONFIG_DOMAIN_CONFIGURATION_H

#include <ZV_Config.hh>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/config/Value.h"

namespace ZV_Config {

// A domain file that cannot be read or does not parse. what() is one line:
// "PATH:LINE:COLUMN: description" (or "PATH: description" when the file
// cannot be read).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DomainConfiguration : public virtual Configuration,
                            public ZV_CORBA::RefCountedLocalObject {
 public:
  // Where the domain comes from. `file`, when not empty, names the TOML file
  // itself. Otherwise a non-empty `domain_name` selects
  // <domains_dir>/<domain_name>.toml ("" for domains_dir is the current
  // directory). With neither, no file is read and every key is absent.
  struct Source {
    std::string domains_dir;
    std::string domain_name;
    std::string file;
  };

  // Reads the domain. Throws ConfigError when the file cannot be read or
  // does not parse. The new object carries one reference for the caller.
  DomainConfiguration(const Source& source, const std::string& orb_name);

  // Configuration (IDL). A key present with another type (or an integer
  // outside 32 bits for get_long) reads as absent and is reported once per
  // key on stderr, naming the file and the key. get_string's value is a new
  // string owned by the caller.
  CORBA::Boolean get_long(const char* key, CORBA::Long& value) override;
  CORBA::Boolean get_boolean(const char* key, CORBA::Boolean& value) override;
  CORBA::Boolean get_string(const char* key, CORBA::String_out value) override;

  // A list of strings (a TOML array of strings; a single string reads as a
  // list of one). Returns false, leaving `value` untouched, when absent or
  // of another type.
  bool get_string_list(const char* key, StringList& value);

  // An integer of any size that fits 64 bits.
  bool get_int64(const char* key, std::int64_t& value);

  // The value of `key` whatever its type (no mismatch is reported). False
  // when absent or of a type that no reader takes.
  bool get_value(const char* key, Value& value);

  // Sets `key` for this configuration, winning over the file at every scope.
  void set_override(const std::string& key, Value value) ZV_EXCLUDES(m_mutex);

  // The file that was read ("" when none) and the ORB name of this view.
  const std::string& file_path() const { return m_file_path; }
  const std::string& orb_name() const { return m_orb_name; }

 private:
  ~DomainConfiguration() override;

  struct Impl;
  // Finds `key`: overrides first, then the scopes of m_orb_name, then the
  // root. Returns false when absent.
  bool lookup(const char* key, Value& out, std::string& found_type) ZV_EXCLUDES(m_mutex);
  // The value of `key` when it is a T, held in `holder`; null when the key
  // is absent or of another type (reported once as not `wanted`). Takes
  // m_mutex.
  template <class T>
  const T* lookup_as(const char* key, Value& holder, const char* wanted) ZV_EXCLUDES(m_mutex);
  // Reports a mismatch of `key` on stderr, once per key; takes m_mutex.
  void report_mismatch(const char* key, const std::string& found,
                       const char* wanted) ZV_EXCLUDES(m_mutex);

  std::string m_file_path;
  std::string m_orb_name;
  std::string m_domains_dir;
  std::string m_domain_name;
  std::unique_ptr<Impl> m_impl;  // the parsed file; read-only after construction

  ZV_Mutex m_mutex;  // innermost; guards m_overrides and m_reported
  std::map<std::string, Value> m_overrides ZV_GUARDED_BY(m_mutex);
  std::set<std::string> m_reported ZV_GUARDED_BY(m_mutex);
};

}  // namespace ZV_Config

#endif
