/*
 * Implements the suites' scaffolding in two styles. Scoped objects change process-wide state
 * (working directory, TZ, scratch folders) and put it back in their destructors, while free
 * functions handle files, child processes and one loopback HTTP request. run_program is the base
 * for removing trees, so every TempDir ends in a child process running rm. The working directory
 * and environment belong to the whole process, so overlapping scopes must be nested.
 */
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/base.h"

#ifndef GK_SOURCE_DIR
#define GK_SOURCE_DIR "."
#endif
#ifndef GK_BINARY_DIR
#define GK_BINARY_DIR "."
#endif

namespace gk_test {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  const char* old = std::getenv("TZ");
  // Remembers whether TZ was set at all, because an empty TZ and an unset one are different
  // settings and the destructor must restore the right one.
  had_zone_ = old != nullptr;
  if (had_zone_) old_zone_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_zone_) {
    setenv("TZ", old_zone_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

double FakeSleepClock::now_value;
std::vector<double> FakeSleepClock::waits;
std::function<void(size_t)> FakeSleepClock::on_wait;

// The hook runs after the wait is recorded and the time moved, and its count starts at 1: after
// reset(100), sleep(5) sets the time to 105 and calls on_wait(1).
void FakeSleepClock::sleep(double seconds) {
  waits.push_back(seconds);
  now_value += seconds;
  if (on_wait) on_wait(waits.size());
}

void FakeSleepClock::reset(double start) {
  now_value = start;
  waits.clear();
  // The statics outlive a test, so a hook left in place could run in the next one with references
  // to locals that are gone.
  on_wait = nullptr;
}

ScopedSlot::ScopedSlot(const std::string& tag) : dir_(tag) {
  char buf[4096];
  if (getcwd(buf, sizeof buf)) old_cwd_ = buf;
  if (chdir(dir_.path().c_str()) != 0) perror("chdir");
}

// The body runs before the member dir_ is destroyed, so the process has left the folder by the
// time it is removed.
ScopedSlot::~ScopedSlot() {
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) perror("chdir");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Rereads the whole file about every 20 ms. The count is tested before the deadline, so a
// condition that already holds gives true even with zero seconds.
bool wait_for_count(const std::string& path, const std::string& part, int already, double seconds) {
  double until = wall_clock() + seconds;
  while (occurrences(read_file(path), part) <= already) {
    if (wall_clock() > until) return false;
    sleep_seconds(0.02);
  }
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Makes each prefix in turn: "/a/b" creates "/a/" and then "/a/b/". The result of mkdir is
// ignored, which lets existing folders pass but also means a failure is not reported.
void make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string piece;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, piece, '/')) {
    if (piece.empty()) continue;
    partial += piece + "/";
    mkdir(partial.c_str(), 0755);
  }
}

void remove_tree(const std::string& path) {
  if (path.empty() || path == "/") return;
  // The "--" keeps a path that begins with a dash from being read as an option.
  run_program({"rm", "-rf", "--", path});
}

static std::string drain(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env) {
  RunResult result;
  // Output goes to unlinked temporary files, so a chatty child cannot fill a
  // pipe and block while nobody reads it.
  char out_name[] = "/tmp/gk-run-out-XXXXXX";
  char err_name[] = "/tmp/gk-run-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  unlink(out_name);
  unlink(err_name);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, so each entry needs its own copy; exec replaces the
    // process image, so nothing has to free it.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 is reported as 137, the way a shell does it.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's descriptors share their file offset with these, so after its output the offset
  // stands at the end and must be rewound before reading.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  result.out = drain(out_fd);
  result.err = drain(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

std::string build_dir() { return GK_BINARY_DIR; }
std::string http_get(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, so reading to end of file
    // collects all of it. The length sent leaves out the string's terminating null.
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    }
  }
  close(fd);
  return answer;
}

std::string source_dir() { return GK_SOURCE_DIR; }
std::string testbed_bin_dir() { return build_dir() + "/testbed/bin"; }
std::string program_path(const std::string& name) { return build_dir() + "/bin/" + name; }

}  // namespace gk_test
