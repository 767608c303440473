// Helpers for the VM controller's suites (vm_tests). Owned by the command
// runner / creation side; the lifecycle, snapshot, throttle and log tests use
// them too:
//
//   FakeVbmEnv      a scripted VBM_ENV: canned outputs per command, every
//                   command line and every sleep recorded, no real child.
//   StderrCapture   collects what the wrapper log writes while it lives.
//   ScopedSlot      a scratch slot directory that is the working directory
//                   while the object lives (trace files land there).
//   StandinSession  ScopedSlot plus the VBoxManage stand-in first on PATH and
//                   a fresh VBOX_USER_HOME; reads the stand-in's command log
//                   and writes its fault file.
//   fixture_text    a file of tests/vm/fixtures/ (each named in its README).
//
// Test code, main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "vm/command_runner.h"

namespace vm_test {

class FakeVbmEnv : public vboxmanage::VBM_ENV {
 public:
  struct Reply {
    std::string output;
    int spawn_result = 0;  // 0, or -108 / -182 as the real spawn gives them
  };
  // Commands whose line contains `needle` get these replies in turn; the last
  // one repeats. The first matching needle (in the order given) wins; a
  // command no needle matches gets an empty output (success).
  void on(const std::string& needle, const std::vector<Reply>& replies);
  void on(const std::string& needle, const std::string& output) { on(needle, {Reply{output}}); }

  int run_shell(const std::string& command_line, double time_limit, std::string& output) override;
  void sleep(double seconds) override { sleeps.push_back(seconds); }

  // Command lines containing `needle`, in order.
  std::vector<std::string> commands_with(const std::string& needle) const;

  std::vector<std::string> commands;  // every command line, in order
  std::vector<double> sleeps;  // every sleep, in seconds
  std::vector<double> time_limits;  // the limit passed with each command

 private:
  struct Rule {
    std::string needle;
    std::vector<Reply> replies;
    size_t used = 0;
  };
  std::vector<Rule> rules_;
};

// Redirects file descriptor 2 into a temporary file until text() or the
// destructor; text() restores standard error and returns what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();

 private:
  gk_test::TempDir dir_;
  int saved_fd_ = -1;
  std::string text_;
};

using gk_test::ScopedSlot;

class StandinSession : public ScopedSlot {
 public:
  StandinSession();
  ~StandinSession();
  const std::string& vbox_home() const { return home_.path(); }
  // The stand-in's command log, one entry per command received.
  std::vector<std::string> command_log() const;
  void set_faults(const std::string& rules) const;
  // `VBoxManage -q showvminfo <vm> --machinereadable` as key -> value (quotes
  // around keys and values removed).
  std::map<std::string, std::string> vm_info(const std::string& vm) const;
  // True when the stand-in program has been built.
  static bool available();

 private:
  gk_test::TempDir home_;
  std::string old_path_;
  std::string old_home_;
  bool had_home_ = false;
};

std::string fixture_text(const std::string& name);

}  // namespace vm_test
