// Fakes for the job driver's unit tests: a VM controller that answers from
// fields, a client that records what it was told and throws JobEnded at an
// end call, and a clock that only moves when told to.
#pragma once

#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "driver/job_client.h"
#include "driver/main_loop.h"
#include "runtime/zemlo_api.h"
#include "vm/vbox_vm.h"

namespace gk_test {

class FakeClock : public DRIVER_CLOCK {
 public:
  double t = 1000000;
  std::vector<double> sleeps;
  double now() override { return t; }
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    t += seconds;
  }
};

// Thrown by FakeClient's end calls so a test can stop the driver there.
struct JobEnded {
  std::string kind;  // "finish", "finish_with_message", "temporary_exit"
  int status;  // exit status or restart delay
  std::string reason;
  bool is_notice;
};

class FakeClient : public JOB_CLIENT {
 public:
  RUNTIME_STATUS status;
  bool due = false;
  int report_result = 0;  // of report_job_status
  bool temporary_exit_returns = false;  // as when its file cannot be written
  int checkpoints_done = 0;
  int status_reports = 0;  // report_job_status calls
  std::vector<std::pair<std::string, std::string>> trickles;
  std::vector<std::string> uploads;
  std::map<std::string, int> upload_status;  // missing: -161, no answer yet
  std::vector<std::string> announced;
  double last_fraction = -1;

  void read_status(RUNTIME_STATUS& out) override { out = status; }
  void set_reread_requested(int value) override { status.reread_requested = value; }
  bool standalone_mode() override { return false; }
  int load_init_data() override { return 0; }
  int copy_init_data(APP_INIT_DATA&) override { return 0; }
  bool checkpoint_due() override { return due; }
  int checkpoint_done() override { return ++checkpoints_done, 0; }
  int report_job_status(double, double, double fraction, int, double, double) override {
    ++status_reports;
    last_fraction = fraction;
    return report_result;
  }
  int report_progress(double, double, double fraction) override {
    last_fraction = fraction;
    return 0;
  }
  int write_graphics_status(double, double, double) override { return 0; }
  int send_trickle_up(const char* variety, const char* text) override {
    trickles.emplace_back(variety, text);
    return 0;
  }
  // As the runtime answers from its file: sent and not yet collected.
  bool trickle_waiting = false;
  bool trickle_up_waiting() override { return trickle_waiting; }
  int upload_file(const char* name) override {
    uploads.push_back(name);
    return 0;
  }
  int query_upload_status(const char* name) override {
    auto it = upload_status.find(name);
    return it == upload_status.end() ? -161 : it->second;
  }
  void announce_web_graphics_url(const char* url) override { announced.push_back(url); }
  void announce_remote_desktop(const char* address) override { announced.push_back(address); }
  void finish(int status_code) override { throw JobEnded{"finish", status_code, "", false}; }
  void finish_with_message(int status_code, const char* message, bool is_notice) override {
    throw JobEnded{"finish_with_message", status_code, message ? message : "", is_notice};
  }
  int temporary_exit(int delay, const char* reason, bool is_notice) override {
    if (temporary_exit_returns) return -108;
    throw JobEnded{"temporary_exit", delay, reason ? reason : "", is_notice};
  }
  void end_unreported() override { throw JobEnded{"end_unreported", 0, "", false}; }
};

// A controller whose operations record their calls and answer from fields.
class FakeVm : public VBOX_BASE {
 public:
  FakeClock* clock = nullptr;
  double refresh_cost = 0;  // seconds each refresh_state takes
  int refreshes_out_of_memory = 0;  // refresh_state throws std::bad_alloc this many times
  int bring_up_result = 0;
  int snapshot_result = 0;
  int pause_result = 0;
  double cpu_time = 0;
  double sent = 0, received = 0;
  int exit_status = 0;
  std::vector<std::string> calls;
  std::vector<int> cpu_caps, bandwidth_caps;

  FakeVm() { is_online = true; }
  int setup_environment() override { return 0; }
  int build_vm() override { return 0; }
  int attach_existing_vm() override { return 0; }
  int remove_vm(bool) override { return 0; }
  int remove_stale_vm() override { return 0; }
  int refresh_state(bool) override {
    if (clock) clock->t += refresh_cost;
    if (refreshes_out_of_memory > 0 && refreshes_out_of_memory--) throw std::bad_alloc();
    return 0;
  }
  int start_vm() override { return 0; }
  int save_vm() override { return record("save_vm"); }
  int power_off_vm() override { return record("power_off_vm"); }
  int pause_vm() override {
    record("pause_vm");
    if (pause_result == 0) is_suspended = true;
    return pause_result;
  }
  int resume_vm() override {
    is_suspended = false;
    return record("resume_vm");
  }
  int take_snapshot(double) override {
    record("take_snapshot");
    return snapshot_result;
  }
  int prune_snapshots(bool) override { return 0; }
  int revert_to_snapshot() override { return 0; }
  int bring_up(bool restore) override {
    record(restore ? "bring_up(restore)" : "bring_up");
    return bring_up_result;
  }
  // Run at the start of tear_down: to look at the slot at that moment, or to
  // throw as a run cut off there would stop.
  std::function<void()> on_tear_down;
  void tear_down() override {
    record("tear_down");
    if (on_tear_down) on_tear_down();
  }
  void report_hypervisor_logs(bool) override { record("report_hypervisor_logs"); }
  void report_hypervisor_status() override { record("report_hypervisor_status"); }
  int check_registered() override { return 0; }
  bool check_hypervisor_ready(std::string&) override { return true; }
  bool check_disk_registered() override { return false; }
  bool has_extension_pack() override { return true; }
  int find_guest_additions_iso(std::string&) override { return 0; }
  int find_bridge_adapter(std::string&) override { return 0; }
  int read_bytes_sent(double& bytes) override {
    record("read_bytes_sent");
    bytes = sent;
    return 0;
  }
  int read_bytes_received(double& bytes) override {
    bytes = received;
    return 0;
  }
  int read_vm_pid() override { return 0; }
  int read_vm_exit_status(int& status) override {
    status = exit_status;
    return 0;
  }
  double read_vm_cpu_time() override { return cpu_time; }
  // What the VM's log holds once the driver reads it after a failure.
  std::string log_after_failure;
  int tail_vm_log(std::string& text, bool, unsigned) override {
    text = log_after_failure;
    return 0;
  }
  int switch_network_cable(bool enabled) override {
    is_network_cut = !enabled;
    return record(enabled ? "cable_on" : "cable_off");
  }
  int apply_cpu_cap(int percent) override {
    cpu_caps.push_back(percent);
    return 0;
  }
  int apply_bandwidth_cap(int kbps) override {
    bandwidth_caps.push_back(kbps);
    return 0;
  }
  int deprioritize_vm() override { return 0; }
  int reprioritize_vm() override { return 0; }
  // What a result means: VirtualBox's table unless a test gives another.
  std::function<RESULT_MEANING(int)> meaning = vboxmanage::vbm_result_meaning;
  RESULT_MEANING result_meaning(int result) const override { return meaning(result); }

  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

 private:
  int record(const char* call) {
    calls.push_back(call);
    return 0;
  }
};

}  // namespace gk_test
