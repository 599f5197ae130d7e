// ZV_OTS_Vesk_Settings: the settings of one per-ORB state, read once
// from the application ORB's configuration when the state is built.
#ifndef ZV_PLUGIN_SETTINGS_H
#define ZV_PLUGIN_SETTINGS_H

#include <ZV_Config.hh>

class ZV_OTS_Vesk_PerORBState;

class ZV_OTS_Vesk_Settings {
 public:
  // Reads every setting from the configuration of `state`'s application
  // ORB ("ZV_Configuration"), keeping the defaults below for keys that are
  // not set, and reports each value (event 204) when `state`'s event filter
  // admits info events. Adds a reference to `state`, held until the
  // destructor. CORBA system exceptions of the configuration or the event
  // log pass to the caller.
  explicit ZV_OTS_Vesk_Settings(ZV_OTS_Vesk_PerORBState* state);
  // Drops the reference to the state and releases the configuration.
  ~ZV_OTS_Vesk_Settings();
  ZV_OTS_Vesk_Settings(const ZV_OTS_Vesk_Settings&) = delete;
  ZV_OTS_Vesk_Settings& operator=(const ZV_OTS_Vesk_Settings&) = delete;

  ZV_Config::Configuration_var m_configuration;  // nil when the ORB has none
  ZV_OTS_Vesk_PerORBState* m_orb_state;          // one counted reference

  // Values, never changed after construction.
  CORBA::Long superior_ping_timeout = 30;          // seconds
  CORBA::Long transaction_timeout_period = 1000;   // milliseconds; <= 0: off
  CORBA::Long otid_format_id = 0x5A56454B;         // "ZVEK"
  bool use_internal_orb = false;
  bool allow_registration_after_rollback_only = false;
  CORBA::String_var config_domains_dir;            // "" unless configured
  CORBA::String_var domain_name;                   // "" unless configured
  CORBA::String_var orb_name;                      // the ORB's name unless configured
  CORBA::String_var transaction_factory_name;      // "TransactionFactory"
  bool support_ots_v11 = false;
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
  CORBA::String_var http_endpoint;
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
  // ends within it.
  CORBA::Long shutdown_timeout = 0;                // milliseconds

 private:
  void report_values();
};

#endif
