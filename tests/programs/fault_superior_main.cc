// fault_superior: a superior transaction of a foreign transaction manager
// in a process of its own, so that a test can kill it.
//
//   fault_superior [--tid TID] [--timeout S] [--input-fd N]
//
// Hosts a ZV_Test::ForeignSuperior (otid formatID 1, tid TID, default
// "fault-superior"; context time-out S, default 1) and prints
// "context: HEX", the CDR encapsulation of its propagation context in hex,
// then "ready". Commands, one a line on standard input (or on descriptor N,
// which --input-fd makes the standard input):
//   prepare  calls prepare() on the resource registered with the superior
//            and prints "vote: VoteCommit" (VoteRollback, VoteReadOnly, or
//            "vote: " and the exception's name; "vote: none" without one)
//   die      SIGKILL, at once
// At the end of its input it shuts down and exits with 0.
#include <CosTransactions.hh>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "platform/ots/ContextPropagation.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/TestOrb.h"

namespace {

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string vote_of(CosTransactions::Resource_ptr r) {
  if (CORBA::is_nil(r)) return "none";
  try {
    switch (r->prepare()) {
      case CosTransactions::VoteCommit: return "VoteCommit";
      case CosTransactions::VoteRollback: return "VoteRollback";
      case CosTransactions::VoteReadOnly: return "VoteReadOnly";
    }
    return "?";
  } catch (const CORBA::Exception& e) {
    return e._name();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string tid = "fault-superior";
  CORBA::ULong timeout = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tid") {
      tid = argv[i + 1];
    } else if (a == "--timeout") {
      timeout = static_cast<CORBA::ULong>(std::stoul(argv[i + 1]));
    } else if (a == "--input-fd") {
      const int fd = std::stoi(argv[i + 1]);
      if (dup2(fd, STDIN_FILENO) < 0) return 2;
      close(fd);
    } else {
      std::fprintf(stderr, "usage: fault_superior [--tid TID] [--timeout S] [--input-fd N]\n");
      return 2;
    }
  }

  ZV_Test::TestOrb::Options options;
  options.id = "fault_superior";
  ZV_Test::TestOrb orb(options);
  auto superior = std::make_unique<ZV_Test::ForeignSuperior>(orb, tid, timeout);
  {
    CORBA::OctetSeq_var encoded = ZV_OTS::encode_propagation_context(superior->context());
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (CORBA::ULong i = 0; i < encoded->length(); ++i) {
      hex += digits[encoded[i] >> 4];
      hex += digits[encoded[i] & 0xf];
    }
    print("context: " + hex);
  }
  print("ready");

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "die") {
      raise(SIGKILL);
    } else if (command == "prepare") {
      CosTransactions::Resource_var r = superior->coordinator().resource();
      print("vote: " + vote_of(r.in()));
    }
  }
  orb.orb()->shutdown(true);
  superior.reset();
  return 0;
}
