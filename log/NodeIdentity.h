// ZV_OTS_Vesk_NodeIdentity: the node name of a service that keeps a
// decision log, held for the life of the object.
//
// A node name stands for one coordinator: the transactions it decided and
// the participants it must finish are its own. So a name is held by one
// process of the machine at a time (an abstract Unix socket named after
// it, which the kernel releases when the process dies, however it dies),
// and a log folder belongs to the node that opened it first: its name is
// kept in the folder's NODE file, and a log of another node is refused.
//
// A name is 1 to 64 characters of letters, digits, '.', '_' and '-'.
//
// Not thread-safe; one object per service, made before its log is used.
#ifndef ZV_OTS_VESK_LOG_NODE_IDENTITY_H
#define ZV_OTS_VESK_LOG_NODE_IDENTITY_H

#include <string>

class ZV_OTS_Vesk_NodeIdentity {
 public:
  // Holds `name` for this process. Throws std::invalid_argument for a name
  // that is not one, std::runtime_error when another process holds it (or
  // the socket cannot be made), with one line that says so.
  explicit ZV_OTS_Vesk_NodeIdentity(const std::string& name);
  // Lets the name go.
  ~ZV_OTS_Vesk_NodeIdentity();
  ZV_OTS_Vesk_NodeIdentity(const ZV_OTS_Vesk_NodeIdentity&) = delete;
  ZV_OTS_Vesk_NodeIdentity& operator=(const ZV_OTS_Vesk_NodeIdentity&) = delete;

  // Makes the log folder `dir` (which exists, and whose log this process
  // has open) this node's: writes NODE when it has none, and throws
  // std::runtime_error when it names another node or cannot be read or
  // written.
  void claim_log(const std::string& dir) const;

  // Whether `name` is a node name.
  static bool valid(const std::string& name);

  const std::string& name() const { return m_name; }

 private:
  const std::string m_name;
  int m_socket = -1;
};

#endif
