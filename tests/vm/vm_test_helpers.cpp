#include "tests/vm/vm_test_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vm_test {

// Rules are kept in the order given, which is also their priority. A rule with an empty reply list
// is never used, so a later one can still match.
void FakeVbmEnv::on(const std::string& needle, const std::vector<Reply>& replies) {
  rules_.push_back(Rule{needle, replies, 0});
}

int FakeVbmEnv::run_shell(const std::string& command_line, double time_limit, std::string& output) {
  // Recorded before any rule is tried, so unmatched commands appear in the list too.
  commands.push_back(command_line);
  time_limits.push_back(time_limit);
  output.clear();
  for (Rule& rule : rules_) {
    if (command_line.find(rule.needle) == std::string::npos || rule.replies.empty()) continue;
    // With two replies, calls one and two get the first and second; from the third on, used is
    // past the end and the second repeats.
    const Reply& reply = rule.replies[rule.used < rule.replies.size() ? rule.used : rule.replies.size() - 1];
    rule.used++;
    output = reply.output;
    return reply.spawn_result;
  }
  return 0;
}

std::vector<std::string> FakeVbmEnv::commands_with(const std::string& needle) const {
  std::vector<std::string> found;
  for (const std::string& c : commands) {
    if (c.find(needle) != std::string::npos) found.push_back(c);
  }
  return found;
}

StderrCapture::StderrCapture() {
  // Text already buffered belongs to the real standard error and must leave before the switch.
  fflush(stderr);
  saved_fd_ = dup(2);
  int fd = open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
}

// Restores standard error even if the test never asked for the text.
StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
  // A saved_fd_ of -1 means the capture is over, so later calls return the stored text.
  if (saved_fd_ >= 0) {
    // Flushing after the switch back would send the captured text to the real standard error.
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    saved_fd_ = -1;
    text_ = gk_test::read_file(dir_.file("stderr.txt"));
  }
  return text_;
}

StandinSession::StandinSession() : home_("gk-vbox-home") {
  const char* path = getenv("PATH");
  old_path_ = path ? path : "";
  const char* home = getenv("VBOX_USER_HOME");
  // Keeps an unset variable apart from one set to an empty value, so the destructor can restore
  // either.
  had_home_ = home != nullptr;
  if (home) old_home_ = home;
  setenv("PATH", (gk_test::testbed_bin_dir() + ":" + old_path_).c_str(), 1);
  setenv("VBOX_USER_HOME", home_.path().c_str(), 1);
}

StandinSession::~StandinSession() {
  // A test that stops half-way (or leaves a VM paused or stuck) must not leave
  // its VM process running: end every VM of this home, faults cleared first.
  gk_test::remove_tree(home_.file("standin-faults.txt"));
  // Must run before PATH is restored, because the program is named without a directory.
  gk_test::run_program({"VBoxManage", "-q", "standin-killvms"}, "", {"VBOX_USER_HOME=" + home_.path()});
  setenv("PATH", old_path_.c_str(), 1);
  if (had_home_) {
    setenv("VBOX_USER_HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("VBOX_USER_HOME");
  }
}

std::vector<std::string> StandinSession::command_log() const {
  std::vector<std::string> lines;
  std::istringstream in(gk_test::read_file(home_.file("standin-commands.log")));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void StandinSession::set_faults(const std::string& rules) const {
  gk_test::write_file(home_.file("standin-faults.txt"), rules);
}

std::map<std::string, std::string> StandinSession::vm_info(const std::string& vm) const {
  gk_test::RunResult r = gk_test::run_program({"VBoxManage", "-q", "showvminfo", vm, "--machinereadable"});
  std::map<std::string, std::string> info;
  std::istringstream in(r.out);
  std::string line;
  // A quoted value has a backslash before each double quote and backslash.
  auto unquote = [](const std::string& s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
    std::string plain;
    for (size_t i = 1; i + 1 < s.size(); i++) {
      if (s[i] == '\\' && i + 2 < s.size()) i++;
      plain += s[i];
    }
    return plain;
  };
  while (std::getline(in, line)) {
    // Splits at the first equals sign, so a value may contain more of them. Lines without one are
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    info[unquote(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  return info;
}

bool StandinSession::available() { return gk_test::path_exists(gk_test::testbed_bin_dir() + "/VBoxManage"); }

std::string fixture_text(const std::string& name) {
  return gk_test::read_file(gk_test::source_dir() + "/tests/vm/fixtures/" + name);
}

}  // namespace vm_test
