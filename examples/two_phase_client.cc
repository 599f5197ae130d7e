// two_phase_client: one transaction of several participants against a
// transaction service running two-phase commit (ots-vesk-server --two-phase),
// which waits until every participant has heard the outcome, as prepared
// participants must, even while the service is down and restarted.
//
//   two_phase_client FACTORY [--resources N] [--unreachable SECONDS] [--wait SECONDS]
//
// FACTORY: corbaloc::127.0.0.1:PORT/TransactionFactory (the service's
// "factory:" line) or IOR:.... The program creates a transaction,
// registers N resources of its own (default 2: r1, r2, ...), all voting to
// commit, and commits. With --unreachable, r1 answers its commit with
// TRANSIENT, as a participant that cannot be reached, for that many seconds
// after it prepared. Then it waits, at most --wait seconds (default 120),
// until every resource has its outcome; a resource that has heard nothing
// for 5 s asks its recovery coordinator (replay_completion) and rolls back
// when the service answers StatusRolledBack (nothing was decided).
// Exit status 0 when every resource committed, 1 otherwise.
#include <CosTransactions.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A participant that votes to commit and prints what it hears.
class ExampleResource : public POA_CosTransactions::Resource {
 public:
  ExampleResource(std::string name, int unreachable_s)
      : m_name(std::move(name)), m_unreachable_s(unreachable_s) {}

  CosTransactions::Vote prepare() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_prepared_at = Clock::now();
    }
    say("prepare: votes to commit");
    return CosTransactions::VoteCommit;
  }
  void commit() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Clock::now() < m_prepared_at + std::chrono::seconds(m_unreachable_s)) {
        say("commit arrived while unreachable: TRANSIENT");
        throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      }
    }
    hear("commit");
  }
  void rollback() override { hear("rollback"); }
  void commit_one_phase() override { hear("commit_one_phase"); }
  void forget() override { say("forget"); }

  // The outcome heard so far: "" for none.
  std::string outcome() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
  }

 private:
  void say(const std::string& what) {
    std::printf("  %s: %s\n", m_name.c_str(), what.c_str());
    std::fflush(stdout);
  }
  void hear(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A prepared participant may hear its outcome again (a restarted
    // service sends it once more): it keeps the first.
    say(m_outcome.empty() ? what : what + " (again; it has its outcome already)");
    if (m_outcome.empty()) m_outcome = what == "rollback" ? "rollback" : "commit";
  }

  const std::string m_name;
  const int m_unreachable_s;
  std::mutex m_mutex;
  Clock::time_point m_prepared_at = Clock::time_point::max() - std::chrono::hours(1);
  std::string m_outcome;
};

int number(const char* text) {
  const int n = std::atoi(text);
  if (n < 0) {
    std::fprintf(stderr, "two_phase_client: not a count: %s\n", text);
    std::exit(2);
  }
  return n;
}

int run(CORBA::ORB_ptr orb, const char* where, int resources, int unreachable_s, int wait_s) {
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  obj = orb->string_to_object(where);
  CosTransactions::TransactionFactory_var factory =
      CosTransactions::TransactionFactory::_narrow(obj.in());

  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  CORBA::String_var name = coordinator->get_transaction_name();
  std::printf("created transaction %s\n", name.in());
  std::vector<PortableServer::Servant_var<ExampleResource>> servants;
  std::vector<CosTransactions::RecoveryCoordinator_var> recovery;
  std::vector<CosTransactions::Resource_var> refs;
  for (int i = 1; i <= resources; ++i) {
    servants.emplace_back(new ExampleResource("r" + std::to_string(i), i == 1 ? unreachable_s : 0));
    PortableServer::ObjectId_var id = poa->activate_object(servants.back().in());
    refs.push_back(servants.back()->_this());
    // Kept: where a prepared participant asks for its outcome.
    recovery.push_back(coordinator->register_resource(refs.back().in()));
  }
  std::printf("registered %d resources; committing:\n", resources);
  std::fflush(stdout);
  try {
    control->get_terminator()->commit(true);
    std::puts("commit returned");
  } catch (const CORBA::SystemException& e) {
    // The service went away during the commit, or rolled back.
    std::printf("commit raised %s (minor 0x%lx)\n", e._name(),
                static_cast<unsigned long>(e.minor()));
  } catch (const CORBA::UserException& e) {
    std::printf("commit raised %s\n", e._name());
  }
  std::fflush(stdout);

  // Every prepared participant waits for its outcome.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(wait_s);
  Clock::time_point next_ask = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    for (auto& s : servants) all = all && !s->outcome().empty();
    if (all || Clock::now() >= until) break;
    if (Clock::now() >= next_ask) {
      for (std::size_t i = 0; i < servants.size(); ++i) {
        if (!servants[i]->outcome().empty()) continue;
        try {
          const CosTransactions::Status status = recovery[i]->replay_completion(refs[i].in());
          std::printf("  r%zu asked its recovery coordinator: status %d\n", i + 1,
                      static_cast<int>(status));
          if (status == CosTransactions::StatusRolledBack) servants[i]->rollback();
        } catch (const CORBA::SystemException& e) {
          std::printf("  r%zu asked its recovery coordinator: %s\n", i + 1, e._name());
        } catch (const CORBA::UserException& e) {
          std::printf("  r%zu asked its recovery coordinator: %s\n", i + 1, e._name());
        }
      }
      std::fflush(stdout);
      next_ask = Clock::now() + std::chrono::seconds(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int committed = 0;
  for (auto& s : servants) committed += s->outcome() == "commit" ? 1 : 0;
  if (committed == resources) {
    std::puts("every resource committed");
    return 0;
  }
  std::printf("%d of %d resources committed\n", committed, resources);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The participants listen on loopback only.
  const char* loopback[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", loopback);
  const char* where = nullptr;
  int resources = 2, unreachable_s = 0, wait_s = 120;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (std::strcmp(argv[i], "--resources") == 0 && value) {
      resources = number(argv[++i]);
    } else if (std::strcmp(argv[i], "--unreachable") == 0 && value) {
      unreachable_s = number(argv[++i]);
    } else if (std::strcmp(argv[i], "--wait") == 0 && value) {
      wait_s = number(argv[++i]);
    } else if (!where && argv[i][0] != '-') {
      where = argv[i];
    } else {
      std::fprintf(stderr,
                   "usage: two_phase_client FACTORY [--resources N] [--unreachable SECONDS] "
                   "[--wait SECONDS]\n");
      return 2;
    }
  }
  if (!where || resources < 1) {
    std::fprintf(stderr, "usage: two_phase_client FACTORY [--resources N] ...\n");
    return 2;
  }
  int status = 1;
  try {
    status = run(orb.in(), where, resources, unreachable_s, wait_s);
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "two_phase_client: %s\n", e._name());
  }
  orb->destroy();
  return status;
}
