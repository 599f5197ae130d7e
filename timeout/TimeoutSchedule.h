// ZV_OTS_Vesk_TimeoutSchedule: the records of one time-out manager that are
// not due yet, by the tick they fall due at.
//
// A tick is a whole number of periods since the manager's start. The
// schedule keeps one entry per tick that has records, in a map ordered by
// tick; an entry holds its records in a doubly linked list made of the
// records' own links, latest-scheduled first. A listed record keeps the
// map position of its tick, so that taking it off never searches.
//
// Costs: add is O(1) when the record is due at the last listed tick or
// later (the usual case of equal durations: every record of a tick after
// the first goes to the front of the last entry) and O(log ticks listed)
// otherwise; remove and take_due are O(1) (amortised, for the map's erase).
// The entry of the last tick that emptied is kept for the next new tick, so
// that a record that is armed and cancelled alone allocates nothing.
//
// Not thread-safe: the manager calls every operation under its own lock,
// and so guards the records' links too.
#ifndef ZV_TIMEOUT_TIMEOUT_SCHEDULE_H
#define ZV_TIMEOUT_TIMEOUT_SCHEDULE_H

#include <cstdint>
#include <map>
#include <vector>

class ZV_OTS_Vesk_Timeout;

class ZV_OTS_Vesk_TimeoutSchedule {
 public:
  // The records due at one tick, latest-scheduled first.
  struct Tick {
    ZV_OTS_Vesk_Timeout* first = nullptr;
    ZV_OTS_Vesk_Timeout* last = nullptr;
  };
  using Ticks = std::map<std::uint64_t, Tick>;

  ZV_OTS_Vesk_TimeoutSchedule() = default;
  ZV_OTS_Vesk_TimeoutSchedule(const ZV_OTS_Vesk_TimeoutSchedule&) = delete;
  ZV_OTS_Vesk_TimeoutSchedule& operator=(const ZV_OTS_Vesk_TimeoutSchedule&) = delete;

  // Lists `record` (not listed anywhere) at `tick`, in front of every
  // record already due then. A new tick's entry may be allocated: throws
  // std::bad_alloc, listing nothing, when that fails.
  void add(ZV_OTS_Vesk_Timeout* record, std::uint64_t tick);

  // Takes `record` (listed here) off; its tick's entry goes with the last
  // record of that tick.
  void remove(ZV_OTS_Vesk_Timeout* record);

  // Takes off and returns the first record due at `tick` or earlier:
  // earliest tick first, and within a tick latest-scheduled first. Null
  // when none is due.
  ZV_OTS_Vesk_Timeout* take_due(std::uint64_t tick);

  // Whether no record is listed.
  bool empty() const { return m_ticks.empty(); }
  // The earliest tick that has a record; only when not empty.
  std::uint64_t first_tick() const { return m_ticks.begin()->first; }

  // The listed records' ticks, in the order they fall due.
  std::vector<std::uint64_t> ticks() const;

 private:
  // A new entry for `tick` (not listed), placed before `hint`.
  Ticks::iterator new_tick(Ticks::const_iterator hint, std::uint64_t tick);

  Ticks m_ticks;
  Ticks::node_type m_spare;  // an entry kept for the next new tick, or empty
};

#endif
