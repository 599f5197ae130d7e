// ZV_OTS_Vesk_WatchedTransaction: what the watch of its ORB
// (ZV_OTS_Vesk_TransactionWatch) knows of one transaction. Each transaction
// servant embeds one and tells it what happens: its start, registrations,
// the start and the end of its completion.
//
// A record that was never begun, or begun without a watch, does nothing.
// Once begun it stands in its watch's list of live transactions until it
// ends (ended, discarded, or destroyed, whichever comes first; the others
// then do nothing), and its end is counted exactly once.
//
// Threads and locks: the operations are called by the transaction under its
// own m_mutex, or before the transaction is shared, except where said. The
// fields that a snapshot reads are atomics or fixed before the record is
// listed; its list and index links belong to its watch's shard lock, which
// begin, ended, discarded and the destructor take (innermost: after the
// transaction's m_mutex). No operation calls anyone else.
#ifndef ZV_WATCH_WATCHED_TRANSACTION_H
#define ZV_WATCH_WATCHED_TRANSACTION_H

#include <CosTransactions.hh>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "watch/WatchSnapshot.h"

class ZV_OTS_Vesk_TransactionWatch;

class ZV_OTS_Vesk_WatchedTransaction {
 public:
  // What a completion was asked to do.
  enum class Request : unsigned char { none, commit, rollback, timeout, prepare };
  // What a snapshot shows as the transaction's status.
  enum class State : unsigned char {
    active,
    marked_rollback,
    committing,
    rolling_back,
    preparing,
    prepared
  };

  ZV_OTS_Vesk_WatchedTransaction() = default;
  // Ends a record that is still listed, as discarded().
  ~ZV_OTS_Vesk_WatchedTransaction();
  ZV_OTS_Vesk_WatchedTransaction(const ZV_OTS_Vesk_WatchedTransaction&) = delete;
  ZV_OTS_Vesk_WatchedTransaction& operator=(const ZV_OTS_Vesk_WatchedTransaction&) = delete;

  // Counts the transaction as created (and imported, when `imported`) in
  // `watch` and lists it as live; `otid` is the transaction's own, which
  // must not change and must outlive the record (the record only points to
  // it; snapshots make its text). `timeout_seconds` (0: none) gives its
  // time-out left. A null `watch` leaves the record inert. Called once,
  // before the transaction is shared; `watch` must outlive the record (the
  // per-ORB state keeps both in that order).
  void begin(ZV_OTS_Vesk_TransactionWatch* watch, const CosTransactions::otid_t& otid,
             CORBA::ULong timeout_seconds, bool imported);

  // Registrations that were accepted, and those refused (counted by reason).
  void resource_registered();
  void synchronization_registered();
  void refused(ZV_OTS_Vesk_Watch::Refusal reason);
  void marked_rollback_only();

  // A completion begins (`request`); an imported transaction voted to
  // commit and waits for its superior.
  void completion_began(Request request);
  void prepared();
  // The resource reported the heuristic `name` (a static string). Any
  // thread, no lock: a completion's calls to its resources run on several.
  void heuristic(const char* name);

  // The completion has ended with `final_status`, after the resource was
  // told to commit (`commit_decided`) or to roll back, and after every
  // synchronization's after_completion. `unknown_why` says what left the
  // outcome unknown, for StatusUnknown. Counts the outcome and keeps it
  // among the recent ones.
  void ended(CosTransactions::Status final_status, bool commit_decided,
             const std::string& unknown_why);
  // The transaction goes without a completion of its own (it was never
  // handed out, or the ORB shuts down): counted as rolled back by failure.
  // May race with ended() on another thread: whichever comes first counts.
  void discarded();

 private:
  friend class ZV_OTS_Vesk_TransactionWatch;
  friend class ZV_OTS_Vesk_WatchIndex;

  // Fixed by begin, before the record is listed.
  ZV_OTS_Vesk_TransactionWatch* m_watch = nullptr;
  const CosTransactions::otid_t* m_otid = nullptr;
  std::chrono::steady_clock::time_point m_created;
  std::uint32_t m_timeout_seconds = 0;
  bool m_imported = false;

  // Read by snapshots.
  std::atomic<State> m_state{State::active};
  std::atomic<bool> m_has_resource{false};
  std::atomic<std::uint32_t> m_synchronizations{0};
  std::atomic<std::int64_t> m_completing_since_ns{0};  // steady clock; 0: not completing

  // Set by the first of ended() and discarded(): the end is counted once,
  // and the destructor of a record that ended takes no lock.
  std::atomic<bool> m_done{false};
  // The transaction's own, under its m_mutex.
  Request m_request = Request::none;
  bool m_marked_before_completion = false;
  // ZV_OTS_OTID::hash of the otid, set by the watch before listing (here
  // to fill the padding before the pointer below).
  std::uint32_t m_hash = 0;
  std::atomic<const char*> m_heuristic{nullptr};

  // The watch's, under the shard lock: the live list, and the shard's
  // index by otid (ZV_OTS_Vesk_WatchIndex).
  ZV_OTS_Vesk_WatchedTransaction* m_prev = nullptr;
  ZV_OTS_Vesk_WatchedTransaction* m_next = nullptr;
  ZV_OTS_Vesk_WatchedTransaction* m_index_next = nullptr;
  unsigned m_shard = 0;
  bool m_listed = false;
};

#endif
