// ZV_OTS_Vesk_Settings: the settings of one per-ORB state, a value read
// once from the application ORB's configuration when the state is built
// and held by the state for its whole life.
#ifndef ZV_PLUGIN_SETTINGS_H
#define ZV_PLUGIN_SETTINGS_H

#include <omniORB4/CORBA.h>

#include <string>

class ZV_OTS_Vesk_ORBServices;
namespace ZV_CORBA {
class ZV_ORB;
}

struct ZV_OTS_Vesk_Settings {
  // Every setting from the configuration of `orb` ("ZV_Configuration"),
  // the defaults below for keys that are not set (all of them when the ORB
  // has no configuration). CORBA system exceptions of the configuration
  // pass to the caller.
  static ZV_OTS_Vesk_Settings read(ZV_CORBA::ZV_ORB* orb);

  // Reports each value (event 204) through `services`, which has checked
  // that its filter admits info events. Exceptions of the event log pass
  // to the caller.
  void report(ZV_OTS_Vesk_ORBServices& services) const;

  // A bound setting as the service applies it: <= 0 is none (0).
  static CORBA::ULong bound(CORBA::Long value) {
    return value > 0 ? static_cast<CORBA::ULong>(value) : 0u;
  }

  // The values.
  CORBA::Long superior_ping_timeout = 30;          // seconds
  CORBA::Long transaction_timeout_period = 1000;   // milliseconds; <= 0: off
  CORBA::Long otid_format_id = 0x5A56454B;         // "ZVEK"
  bool use_internal_orb = false;
  bool allow_registration_after_rollback_only = false;
  std::string config_domains_dir;            // "" unless configured
  std::string domain_name;                   // "" unless configured
  std::string orb_name;                      // the ORB's name unless configured
  std::string transaction_factory_name = "TransactionFactory";
  bool support_ots_v11 = false;
  // The interval of every imported transaction's superior check; <= 0:
  // the imported context's time-out, or superior_ping_timeout when the
  // context carries none.
  CORBA::Long superior_ping_period = 0;            // seconds
  // How long a prepared interposed transaction waits for a superior it
  // cannot reach before it rolls back on its own (a heuristic); <= 0: it
  // waits for ever.
  CORBA::Long prepared_wait_limit = 0;             // seconds
  // Two-phase commit: off, a transaction takes one resource. On, it takes
  // up to max_resources (<= 0: no bound) and records its decisions in the
  // log kept in log_directory, as node node_name.
  bool two_phase_commit = false;
  CORBA::Long max_resources = 64;
  std::string log_directory;                 // "" unless configured
  // The size past which the decision log starts a new segment file; <= 0:
  // the log's own (4 MiB).
  CORBA::Long log_segment_bytes = 0;
  std::string node_name;                     // "" unless configured
  // The longest wait for a participant's or a superior's answer; a call
  // that takes longer fails with CORBA::TIMEOUT. <= 0: no limit.
  CORBA::Long call_timeout = 30000;                // milliseconds
  // How long, and for how many transactions at most, a transaction that
  // its time-out rolled back still answers commit (TIMEDOUT), rollback and
  // get_status. A size of 0 turns this off.
  CORBA::Long timed_out_memory_period = 60;        // seconds
  CORBA::Long timed_out_memory_size = 10000;
  // Whether the watch counts transactions at all (for measuring what the
  // counting costs; on by default).
  bool watch_transactions = true;
  // How many ended transactions the watch remembers (otid, outcome, why,
  // duration), for the HTTP page and embedding code; 0: none.
  CORBA::Long recent_outcomes_size = 100;
  // HOST:PORT of the read-only HTTP endpoint (metrics, status page, JSON);
  // "" (the default) serves none. Port 0 takes a free one.
  std::string http_endpoint;
  // Whether http_endpoint may name an address beyond loopback.
  bool http_allow_insecure = false;
  // Bounds on what clients may make the service hold; <= 0: none. Beyond
  // one a request is refused (see ZV_OTS_Vesk_ORBServices).
  CORBA::Long max_transactions = 100000;           // live, created or imported
  CORBA::Long max_synchronizations = 1000;         // per transaction
  CORBA::Long max_transaction_timeout = 0;         // seconds a create may ask
  // How long the shut-down may take to tell live transactions' participants
  // (the whole of it, not per call); what has not answered by then is left.
  // <= 0 or absent: the call time-out plus 5 s (35 s without a call
  // time-out), so that a call already under way when the shut-down begins
  // ends within it; read() gives the value in force.
  CORBA::Long shutdown_timeout = 0;                // milliseconds
};

#endif
