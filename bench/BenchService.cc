/*
 * Starts a service process, learns its references from the lines it prints, and stops it again.
 * The constructor builds the argument list, launches the child and records its pid, then connect()
 * reads the output until both references are known and hands over the callback. The pid stays
 * recorded until the destructor has ended the process, or until a failed connect() removes it.
 */
#include "bench/BenchService.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bench/ResidentMemory.h"
#include "bench/RunWatcher.h"
#include "bench/Timing.h"

namespace ZV_BenchDriver {

BenchService::BenchService(const BenchOptions& o, BenchClient& client, std::string label,
                           const std::vector<std::string>& sets,
                           const std::vector<std::string>& extra)
    : m_label(std::move(label)) {
  std::vector<std::string> args{"-ORBmaxGIOPConnectionPerServer", std::to_string(o.connections()),
                                "--max-seconds", std::to_string(o.max_seconds + 30)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
  // The live rows hold more transactions than a service allows by default
  // (--set may still give a limit).
  args.push_back("--set");
  args.push_back("plugins:ots_vesk:max_transactions=0");
  // The user's overrides go first and this service's own after them, both behind the built-in
  // limit above.
  for (const std::vector<std::string>* list : {&o.service_sets, &sets}) {
    for (const std::string& s : *list) {
      args.push_back("--set");
      args.push_back(s);
    }
  }
  m_process = std::make_unique<ZV_Test::ChildProcess>(o.service_program, args);
  remember_child(m_process->pid());
  try {
    connect(o, client);
  } catch (...) {
    // A constructor that throws never gets its destructor run, only those of its members, so the
    // pid has to be forgotten here.
    forget_child(m_process->pid());  // m_process's destructor kills it
    throw;
  }
}

BenchService::~BenchService() {
  m_factory = CosTransactions::TransactionFactory::_nil();
  m_service = ZV_Bench::Service::_nil();
  // A graceful stop rolls back what is left; a service that takes too
  // long is killed.
  m_process->signal(SIGTERM);
  m_process->wait(std::chrono::seconds(10));
  m_process->kill();
  forget_child(m_process->pid());
}

pid_t BenchService::pid() const { return m_process->pid(); }

long BenchService::rss_kib() const { return vm_rss_kib(pid()); }

void BenchService::connect(const BenchOptions& o, BenchClient& client) {
  std::string factory_ior, service_ior;
  // One deadline covers all lines: if the first takes 12 s, the next read may wait only 18 s, and
  // extra output cannot prolong the start.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (service_ior.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> line = m_process->read_line(left);
    if (!line) {
      throw std::runtime_error("the " + m_label + " (" + o.service_program + ") did not start");
    }
    // Both prefixes are 9 characters long. The loop ends at the service line, so the factory line
    // has to come before it.
    if (line->rfind("factory: ", 0) == 0) factory_ior = line->substr(9);
    if (line->rfind("service: ", 0) == 0) service_ior = line->substr(9);
  }
  CORBA::Object_var obj = client.orb()->string_to_object(factory_ior.c_str());
  m_factory = CosTransactions::TransactionFactory::_narrow(obj.in());
  obj = client.orb()->string_to_object(service_ior.c_str());
  m_service = ZV_Bench::Service::_narrow(obj.in());
  // _narrow returns nil when the object does not have the wanted interface.
  if (CORBA::is_nil(m_factory.in()) || CORBA::is_nil(m_service.in())) {
    throw std::runtime_error("the " + m_label + " gave unusable references");
  }
  m_service->set_callback(client.callback());
}

}  // namespace ZV_BenchDriver
