/*
 * Finds java and mvn on PATH, builds the Maven project and launches its main class in a JVM, then
 * trades one-line commands and answers with it over its standard streams. start must see a ready
 * line before it hands the peer out, and each later run sends one command and reads one answer.
 * Every child is registered with remember_child while it runs and taken off with forget_child
 * afterwards. Failures in start come back as a null pointer with why_not set, while run throws.
 */
#include "bench/NarayanaPeer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/RunWatcher.h"

namespace ZV_BenchDriver {

namespace {

// The first executable `name` on PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string all = path;
  std::size_t start = 0;
  // The bound includes all.size() so that an empty last entry still counts: for "/bin:" start
  // becomes 5, equal to the size, and the empty entry is looked up as ".".
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs `program` with `args` to its end, its output discarded and its
// standard error in `log`; its pid is recorded while it runs. Returns its
// exit status, or -1 when it did not end within `limit` (it is then
// killed).
int run_to_end(const std::string& program, const std::vector<std::string>& args,
               const std::string& log, std::chrono::seconds limit) {
  ZV_Test::ChildProcess p(program, args, log);
  remember_child(p.pid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading drains the child's output, so it cannot stall on a full pipe. Only when no line
    // comes, by timeout or end of output, is the exit status polled.
    if (!p.read_line(std::chrono::milliseconds(200))) {
      if (std::optional<int> status = p.wait(std::chrono::milliseconds(100))) {
        forget_child(p.pid());
        return *status;
      }
    }
  }
  p.kill();
  forget_child(p.pid());
  return -1;
}

// The text between <tag> and </tag> in the file at `path`, or "".
std::string element(const std::string& path, const std::string& tag) {
  const std::string text = ZV_Test::read_file(path);
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const std::size_t a = text.find(open);
  if (a == std::string::npos) return "";
  const std::size_t b = text.find(close, a);
  if (b == std::string::npos) return "";
  // For tag "v" and text "<v>1.2</v>", a is 0, b is 6 and open has 3 characters, so substr(3, 3)
  // gives "1.2".
  return text.substr(a + open.size(), b - a - open.size());
}

// The last lines of the file at `path`, on one line, for an error message.
std::string tail_of(const std::string& path) {
  std::string text = ZV_Test::read_file(path);
  // Keeps the last 300 bytes, where a failing program's final message is, and marks the cut with
  // dots.
  if (text.size() > 300) text = "..." + text.substr(text.size() - 300);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::unique_ptr<NarayanaPeer> NarayanaPeer::start(const BenchOptions& o, std::string& why_not,
                                                  const std::string& main_class,
                                                  const std::vector<std::string>& args) {
  const std::string java = on_path("java"), mvn = on_path("mvn");
  if (java.empty() || mvn.empty()) {
    why_not = java.empty() ? "no java on PATH" : "no mvn on PATH";
    return nullptr;
  }
  const std::string pom = o.java_dir + "/pom.xml";
  if (access(pom.c_str(), R_OK) != 0) {
    why_not = "no " + pom;
    return nullptr;
  }
  std::unique_ptr<NarayanaPeer> peer(new NarayanaPeer());
  // An absent tag leaves the version empty and does not stop the start.
  peer->m_version = element(pom, "narayana.version");
  const std::string log = peer->m_dir.file("mvn.log");
  // Offline first: after the first download nothing needs the network.
  int status = run_to_end(mvn, {"-o", "-q", "-B", "-f", pom, "package"}, log, std::chrono::seconds(120));
  // Any failure of the offline build, a timeout (-1) included, leads to the second build with the
  // network allowed.
  if (status != 0) {
    status = run_to_end(mvn, {"-q", "-B", "-f", pom, "package"}, log, std::chrono::seconds(300));
  }
  if (status != 0) {
    why_not = status < 0 ? "mvn package took too long" : "mvn package failed: " + tail_of(log);
    return nullptr;
  }
  const std::string target = o.java_dir + "/target";
  std::string classpath = ZV_Test::read_file(target + "/classpath.txt");
  while (!classpath.empty() && (classpath.back() == '\n' || classpath.back() == '\r')) classpath.pop_back();
  // Trailing line ends were stripped above because the text becomes part of one -cp argument; a
  // missing path list stops the start here.
  if (classpath.empty()) {
    why_not = "mvn wrote no " + target + "/classpath.txt";
    return nullptr;
  }
  // The JVM ends by itself after the run's own limit.
  const std::string err = peer->m_dir.file("java.err");
  // The first program argument is the JVM's own time limit, so max_seconds of 600 passes "630";
  // the caller's args follow it.
  std::vector<std::string> command{"-cp", target + "/classes:" + classpath, main_class,
                                   std::to_string(o.max_seconds + 30)};
  command.insert(command.end(), args.begin(), args.end());
  peer->m_process = std::make_unique<ZV_Test::ChildProcess>(java, command, err);
  remember_child(peer->m_process->pid());
  const std::optional<std::string> line = peer->m_process->read_line(std::chrono::seconds(60));
  if (!line || (*line != "ready" && line->rfind("ready ", 0) != 0)) {
    why_not = "the Java peer did not start: " + (line ? *line : tail_of(err));
    return nullptr;  // the destructor stops it
  }
  // "ready " has 6 characters, so "ready x=1" stores "x=1" and a bare "ready" leaves m_setup
  // empty.
  if (line->size() > 6) peer->m_setup = line->substr(6);
  return peer;
}

NarayanaPeer::~NarayanaPeer() {
  // start can give up before it has launched the JVM, and then there is no process to stop.
  if (!m_process) return;
  m_process->write_line("quit");
  m_process->close_stdin();
  m_process->wait(std::chrono::seconds(5));
  m_process->kill();
  forget_child(m_process->pid());
}

double NarayanaPeer::run(int threads, double seconds) {
  char command[64];
  std::snprintf(command, sizeof command, "run %d %.3f", threads, seconds);
  if (!m_process->write_line(command)) throw std::runtime_error("the Java peer is gone");
  // The answer comes only after the round has ended, so the wait is the round plus 30 s: 1.5 s
  // gives 31500 ms.
  const auto limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30000);
  const std::optional<std::string> line = m_process->read_line(limit);
  if (!line) throw std::runtime_error("the Java peer did not answer: " + tail_of(m_dir.file("java.err")));
  const std::size_t at = line->find("tx_per_s=");
  if (line->rfind("result ", 0) != 0 || at == std::string::npos) {
    throw std::runtime_error("the Java peer said: " + *line);
  }
  // Skips the 9 characters of "tx_per_s="; strtod stops at the first character that is not part of
  // the number.
  return std::strtod(line->c_str() + at + 9, nullptr);
}

}  // namespace ZV_BenchDriver
