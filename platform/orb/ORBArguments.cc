/*
 * Edits argv in place and reports what was taken out or found. Both strip functions close the gap
 * after each removal, so the scan stays at the same index to see the argument that moved in.
 * Platform options have to be read first, because strip_orb_arguments would discard them with all
 * other -ORB options.
 */
#include "platform/orb/ORBArguments.h"

#include <cstdlib>
#include <cstring>

namespace ZV_CORBA {

namespace {

// Removes argv[i] (and argv[i+1] when `pair`) by shifting the rest down.
void remove_at(int& argc, char** argv, int i, int count) {
  for (int k = i; k + count < argc; ++k) argv[k] = argv[k + count];
  argc -= count;
  argv[argc] = nullptr;
}

}  // namespace

ORBArguments strip_platform_arguments(int& argc, char** argv) {
  struct Option {
    const char* flag;
    std::string ORBArguments::*value;
    bool ORBArguments::*seen;
  };
  // A null last field means that the option has no flag for its presence; its string just stays
  // empty.
  static const Option options[] = {
      {"-ORBid", &ORBArguments::id, &ORBArguments::has_id},
      {"-ORBname", &ORBArguments::name, &ORBArguments::has_name},
      {"-ORBconfig_domains_dir", &ORBArguments::domains_dir, nullptr},
      {"-ORBdomain_name", &ORBArguments::domain_name, nullptr},
  };
  ORBArguments out;
  int i = 0;
  while (i < argc && argv && argv[i]) {
    bool matched = false;
    for (const Option& o : options) {
      const std::size_t n = std::strlen(o.flag);
      // This is only a prefix match; the character after it decides. For -ORBid=abc, n is 6 and
      // the value starts at index 7, while -ORBidle fits neither form and is left in place.
      if (std::strncmp(argv[i], o.flag, n) != 0) continue;
      if (argv[i][n] == '=') {
        out.*o.value = argv[i] + n + 1;
        remove_at(argc, argv, i, 1);
      } else if (argv[i][n] == '\0') {
        // Options before this one have already been removed when this throws.
        if (i + 1 >= argc || !argv[i + 1]) {
          throw ORBArgumentError(std::string("option ") + o.flag + " needs a value");
        }
        // The next argument is taken as it stands, even if it starts with a dash. A repeated
        // option overwrites the earlier value.
        out.*o.value = argv[i + 1];
        remove_at(argc, argv, i, 2);
      } else {
        continue;
      }
      if (o.seen) out.*o.seen = true;
      matched = true;
      break;
    }
    if (!matched) ++i;
  }
  return out;
}

void strip_orb_arguments(int& argc, char** argv) {
  int i = 0;
  while (i < argc && argv && argv[i]) {
    if (std::strncmp(argv[i], "-ORB", 4) == 0) {
      // An option at the very end has no value to take along and goes alone.
      remove_at(argc, argv, i, (i + 1 < argc && argv[i + 1]) ? 2 : 1);
    } else {
      ++i;
    }
  }
}

bool names_omniorb_endpoint(int argc, char** argv) {
  // Only endPoint and endPointNoPublish make omniORB listen; endPointPublish
  // and endPointNoListen change what IORs advertise, and with them alone
  // omniORB would still listen on every interface.
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    for (const char* option : {"-ORBendPoint", "-ORBendPointNoPublish", "-ORBconfigFile"}) {
      if (std::strcmp(argv[i], option) == 0) return true;
    }
  }
  for (const char* var : {"OMNIORB_CONFIG", "ORBendPoint", "ORBendPointNoPublish"}) {
    // A variable that is set but empty counts too, and the environment is checked even when argv
    // is null.
    if (std::getenv(var)) return true;
  }
  return false;
}

}  // namespace ZV_CORBA
