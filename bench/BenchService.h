// One service process (ots-vesk-bench-service) started and stopped by the
// driver, and the references it offers: its TransactionFactory and its
// ZV_Bench::Service object for the baseline.
#ifndef ZV_BENCH_BENCH_SERVICE_H
#define ZV_BENCH_BENCH_SERVICE_H

#include <sys/types.h>

#include <CosTransactions.hh>
#include <ZV_Bench.hh>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchClient.h"
#include "bench/BenchOptions.h"
#include "tests/support/ChildProcess.h"

namespace ZV_BenchDriver {

class BenchService {
 public:
  // Starts o.service_program with the driver's connection count, a time
  // limit 30 s beyond the driver's, `extra` as it is (its TLS options),
  // o.orb_args, and --set for o.service_sets and then `sets` (this
  // service's own overrides). Reads its ready lines (at most 30 s),
  // resolves both references in `client`'s ORB and gives the service the
  // client's callback. The pid is recorded with remember_child while the
  // process runs. Throws std::runtime_error when the service does not start
  // or gives unusable references (the process is then killed), and the
  // ORB's exceptions. `label` names it in errors. Main thread; no lock.
  BenchService(const BenchOptions& o, BenchClient& client, std::string label,
               const std::vector<std::string>& sets = {},
               const std::vector<std::string>& extra = {});

  // Releases the references, stops the service with SIGTERM (a graceful
  // stop rolls back what is left), kills it if it has not ended within
  // 10 s, and forgets its pid. Main thread.
  ~BenchService();

  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  const std::string& label() const { return m_label; }
  pid_t pid() const;

  // The service's references; this object keeps them (the caller does not
  // release them). Any thread: omniORB's object references can be called
  // from several threads at once.
  CosTransactions::TransactionFactory_ptr factory() const { return m_factory.in(); }
  ZV_Bench::Service_ptr service() const { return m_service.in(); }

  // The service's VmRSS in KiB (-1 if unreadable). Any thread.
  long rss_kib() const;

 private:
  // Reads the ready lines and resolves the two references.
  void connect(const BenchOptions& o, BenchClient& client);

  std::string m_label;
  std::unique_ptr<ZV_Test::ChildProcess> m_process;
  CosTransactions::TransactionFactory_var m_factory;
  ZV_Bench::Service_var m_service;
};

}  // namespace ZV_BenchDriver

#endif
