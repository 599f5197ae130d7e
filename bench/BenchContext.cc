#include "bench/BenchContext.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ZV_BenchDriver {

BenchService& Context::service() {
  if (!main_service) main_service = std::make_unique<BenchService>(options, *client, "service");
  return *main_service;
}

const Shape& Context::shape(Flow flow) {
  auto it = shapes.find(flow);
  if (it != shapes.end()) return it->second;
  BenchService& s = service();
  const Participants& p = client->participants(0);
  full_transaction(s, p, flow);  // connections and threads in place first
  const Shape counted =
      count_round_trips(options.count_iterations, [&] { full_transaction(s, p, flow); });
  const Shape base =
      count_round_trips(options.count_iterations, [&] { baseline_set(s, counted); });
  if (!(base == counted)) {
    throw std::runtime_error("the baseline makes " + shape_text(base) +
                             " round trips, the transaction " + shape_text(counted));
  }
  return shapes.emplace(flow, counted).first->second;
}

LiveServices& Context::live_services(long target) {
  if (!live) {
    live = std::make_unique<LiveServices>();
    std::vector<std::string> sets;
    if (options.live_tick_ms > 0) sets.push_back(std::string(kTickKey) + "=" + std::to_string(options.live_tick_ms));
    live->reference = std::make_unique<BenchService>(options, *client, "reference service", sets);
    live->live = std::make_unique<BenchService>(options, *client, "live service", sets);
    warm_up_service(options, *live->reference);
    warm_up_service(options, *live->live);
    live->rss_start_kib = live->live->rss_kib();
    live->rss_kib[0] = live->rss_start_kib;
  }
  if (target > live->count) {
    live->create_seconds += create_live(options, *live->live, target - live->count, options.live_timeout);
    live->count = target;
    live->rss_kib[live->count] = live->live->rss_kib();
    // Records scheduled within the same tick are due together; let the
    // live ones age past the tick of the transactions measured next (a
    // service's live transactions are rarely all from the last second;
    // live_burst measures that case).
    const long settle = options.settle_ms >= 0 ? options.settle_ms : std::max(0L, tick_ms(options) * 5 / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(settle));
  }
  return *live;
}

}  // namespace ZV_BenchDriver
