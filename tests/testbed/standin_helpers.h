// Test helpers for the VBoxManage stand-in: a scratch VirtualBox home and
// slot folder, running the program (directly or through the shell, as the
// controller does), reading its machine-readable output, and ending the VM
// processes a test leaves behind.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/common/test_util.h"

namespace standin_test {

class STANDIN {
 public:
  STANDIN();
  ~STANDIN();  // kills the VM processes started from this home
  const std::string& home() const { return home_; }
  const std::string& slot() const { return slot_; }
  std::string slot_file(const std::string& name) const { return slot_ + "/" + name; }

  // VBoxManage -q <args>; out holds stdout and stderr together.
  gk_test::RunResult vbm(const std::vector<std::string>& args) const;
  // "VBoxManage -q " + arguments through sh -c, as the command runner runs it.
  gk_test::RunResult shell(const std::string& arguments) const;
  // The parsed showvminfo --machinereadable output; empty if the VM is unknown.
  std::map<std::string, std::string> info(const std::string& vm) const;
  std::string state(const std::string& vm) const { return info(vm)["VMState"]; }
  double guest_seconds(const std::string& vm) const;

  void write_faults(const std::string& text) const;
  std::vector<std::string> command_log() const;
  // Creates a registered VM with a disk holding the scenario and a shared
  // folder; the scenario text gets its "#guest-scenario" line here.
  void make_vm(const std::string& vm, const std::string& scenario) const;
  std::string vm_log(const std::string& vm) const;
  long vm_pid(const std::string& vm) const;  // from VBox.log's "Process ID: "

 private:
  gk_test::TempDir dir_;
  std::string home_;
  std::string slot_;
};

// Polls until the condition holds or the timeout (seconds) passes; the
// default is a generous ceiling for a busy host, not an expected time.
bool wait_until(const std::function<bool()>& condition, double timeout = 60);
// User plus system CPU seconds of a process, from /proc; -1 if it is gone.
double process_cpu_seconds(long pid);
bool process_running(long pid);  // exists and is not a zombie
// The hex code of the first "(0x...)" in a text, or 0.
unsigned long first_code(const std::string& text);

}  // namespace standin_test
