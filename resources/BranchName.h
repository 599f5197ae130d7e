// ZV_Resources::BranchName: the name (gid) under which a database branch of
// a two-phase transaction is prepared, in the form
//
//   <formatID>_<base64 gtrid>_<base64 bqual>
//
// that the recovery parsers of pgjdbc and psycopg read: formatID in
// decimal, gtrid the transaction's tid, bqual "<node>/<epoch>/<branch>"
// (the node that prepared it, the boot epoch of that node's run, the
// branch qualifier of the pool). Standard base64 with padding; the whole
// name is under 200 bytes (PostgreSQL's limit), which bounds the tid to
// max_tid bytes and the bqual to max_bqual bytes.
//
// A gid read from a database or from an object key is untrusted: parse
// checks every character and every bound before anything else uses it.
// A name that parse accepts consists of digits, '-', '_' and base64
// characters only, so that it is safe inside a quoted SQL literal (it is
// quoted through libpq all the same).
#ifndef ZV_RESOURCES_BRANCH_NAME_H
#define ZV_RESOURCES_BRANCH_NAME_H

#include <cstdint>
#include <optional>
#include <string>

namespace ZV_Resources {

class BranchName {
 public:
  static constexpr std::size_t max_tid = 64;
  static constexpr std::size_t max_bqual = 64;
  static constexpr std::size_t max_gid = 199;

  // The name of `branch` (bqual "<node>/<epoch>/<branch>") of the
  // transaction of format `format_id` and tid `tid`. Nothing when the tid
  // or the bqual is empty or too long, or node or branch holds a '/'.
  static std::optional<BranchName> make(std::int32_t format_id, const std::string& tid,
                                        const std::string& node, const std::string& epoch,
                                        const std::string& branch);
  // The name that `gid` spells, or nothing when it is not such a name.
  static std::optional<BranchName> parse(const std::string& gid);

  const std::string& gid() const { return m_gid; }
  std::int32_t format_id() const { return m_format_id; }
  const std::string& tid() const { return m_tid; }
  const std::string& node() const { return m_node; }
  const std::string& epoch() const { return m_epoch; }
  const std::string& branch() const { return m_branch; }

  static std::string base64(const std::string& bytes);
  // Nothing unless `text` is padded standard base64.
  static std::optional<std::string> unbase64(const std::string& text);

 private:
  BranchName() = default;
  std::string m_gid, m_tid, m_node, m_epoch, m_branch;
  std::int32_t m_format_id = 0;
};

}  // namespace ZV_Resources

#endif
