// ZV_CORBA::ServantHold: one servant reference held for a scope.
//
// For code that must keep a servant alive across calls that may drop its
// other references (a deactivation, a shut-down discarding it) while it
// still uses the servant. Unlike PortableServer::Servant_var, it adds its
// own reference instead of adopting the caller's; adopt() takes over one
// the caller already owns instead (a time-out record's, say), so that it
// goes on every way out of the scope.
#ifndef ZV_ORB_SERVANT_HOLD_H
#define ZV_ORB_SERVANT_HOLD_H

#include <omniORB4/CORBA.h>

namespace ZV_CORBA {

class ServantHold {
 public:
  // Adds a reference to `servant` (none for null).
  explicit ServantHold(PortableServer::ServantBase* servant = nullptr) : m_servant(servant) {
    if (m_servant) m_servant->_add_ref();
  }
  // Drops the held reference; may delete the servant.
  ~ServantHold() {
    if (m_servant) m_servant->_remove_ref();
  }
  ServantHold(const ServantHold&) = delete;
  ServantHold& operator=(const ServantHold&) = delete;

  // Holds `servant` (not null) from now on, adding a reference; the hold
  // must be empty.
  void hold(PortableServer::ServantBase* servant) {
    m_servant = servant;
    m_servant->_add_ref();
  }
  // Holds `servant` (not null) from now on with a reference the caller
  // owned; the hold must be empty.
  void adopt(PortableServer::ServantBase* servant) { m_servant = servant; }

 private:
  PortableServer::ServantBase* m_servant;
};

}  // namespace ZV_CORBA

#endif
