// The job driver: start-up checks, naming, bring-up and the one-second main
// loop, with every way the job can end.
//
// JOB_DRIVER owns the run state, the init data copy and the checkpoint for
// the whole run; it is given the VM controller, the client runtime (as a
// JOB_CLIENT) and a clock, so the loop's hour-long timings run in unit tests
// against fakes. The program (driver/main.cpp) passes the real ones.
//
// Every end goes through the client: finish(), finish_with_message() or
// temporary_exit(). With the real runtime those end the process; when a
// temporary exit cannot write its file it returns and the driver goes on
// with the next step, as it would after any other call.
// Main thread only.
#pragma once

#include <string>

#include "driver/checkpoint.h"
#include "driver/hypervisor_choice.h"
#include "records/init_data.h"

class VBOX_BASE;
class JOB_CLIENT;
struct RUNTIME_STATUS;

// The clock the driver measures passes with and the sleep it waits with.
class DRIVER_CLOCK {
 public:
  virtual ~DRIVER_CLOCK() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};

// monotonic_clock (a change of the system's time moves no pass) and
// sleep_seconds.
class SYSTEM_CLOCK : public DRIVER_CLOCK {
 public:
  double now() override;
  void sleep(double seconds) override;
};

// Values from the command line; 0 / false when absent.
struct COMMAND_LINE {
  double trickle_interval = 0;
  double ncpus = 0;
  double memory_size_mb = 0;
  int image_number = 0;
  bool register_only = false;
  // "--keep-failed-vm": a failure end leaves the VM, its disks and logs in
  // place for a look inside (trying a job locally only).
  bool keep_failed_vm = false;
  // "--no-checkpoint-offset": the first checkpoint comes after the minimum
  // interval alone, without the random offset (trying a job locally only).
  bool no_checkpoint_offset = false;
  // "--hypervisor NAME": overrides the job description's choice; "" when absent.
  std::string hypervisor;
  // "--help" or "--version" stood on its own (not as another option's value):
  // the program prints and exits before it touches the slot.
  bool help = false;
  bool version = false;
  // "--check" stood on its own, likewise (`--job FILE` is its option, so its
  // value is no request either).
  bool check = false;
};

// Scans the arguments (argv[0] excluded): each compared in full against
// "--trickle", "--ncpus", "--memory_size_mb", "--vmimage", "--register_only",
// "--hypervisor", "--keep-failed-vm", "--no-checkpoint-offset", "--help",
// "--version", "--check", "--job"; anything else is ignored, as is an option
// missing its value.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// Fills `bits` from the kernel's random source without waiting; false when
// it cannot.
bool kernel_entropy(unsigned& bits);
// The seed of the process's rand() sequence, from which the first
// checkpoint's random offset is drawn: `entropy`'s bits (kernel_entropy in
// the program), else the process id mixed with the clock. Never the time in
// seconds or the image's time alone, which the jobs a client starts together
// share.
unsigned random_seed(bool (*entropy)(unsigned& bits));
// The first checkpoint's random offset, 0 to 599 seconds, from rand().
int draw_checkpoint_offset();

// A job that cannot go on now is tried again a day later, unless the guest
// names another delay.
constexpr int kRetryTomorrow = 86400;
// Main-loop passes between two reports of the network byte counters.
constexpr int kNetPollPasses = 600;

struct RUN_STATE {
  double elapsed_time = 0;
  double current_cpu_time = 0;
  double restored_cpu_time = 0;
  double checkpoint_elapsed_mark = 0;
  double checkpoint_cpu_mark = 0;
  double status_report_mark = 0;
  double fraction_done = 0;
  int random_checkpoint_offset = 0;
  double trickle_interval = 0;
  long pass_count = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  bool net_report_pending = false;
  int net_poll_countdown = kNetPollPasses;
  int restart_delay = kRetryTomorrow;
  int exit_code = 0;
  bool is_notice = false;
  std::string message;
  double last_trickle_time = 0;  // elapsed time of the last periodic trickle
};

class JOB_DRIVER {
 public:
  JOB_DRIVER(VBOX_BASE& vm, JOB_CLIENT& client, DRIVER_CLOCK& clock);

  // Init data, command line, random offset, VirtualBox checks, the job
  // description, the shared directory, names, CPU and memory, the
  // checkpoint. Returns 0 to go on, or EXIT_PAST_JOB_DURATION when the job was already past its
  // fixed duration (the caller returns it from main at once); every other
  // end goes through the client.
  int start_up(int argc, const char* const* argv);
  // Brings the VM up, waits up to 300 s for it to come online, reports it
  // and writes the first checkpoint. When an earlier run was ended during its
  // final clean-up, it finishes the job instead, without starting the VM:
  // with the end that run had put on record (DECIDED_END), or else, when the
  // guest's completion file is there, from that file.
  void bring_up();
  // One pass of the main loop (at most about one second).
  void run_pass();
  // Passes for ever; returns only when the client's end calls return. An
  // allocation failure in a pass powers the VM off and exits temporarily.
  void run();

  // The CPU and bandwidth caps from the preferences.
  void apply_throttles();

  RUN_STATE run_state;
  APP_INIT_DATA init_data;
  // The hypervisor the program's entry chose: the job description is judged
  // by what it gives a VM (driver/job_check.h).
  HYPERVISOR_KIND hypervisor = HYPERVISOR_KIND::VIRTUALBOX;
  VBOX_CHECKPOINT checkpoint;

 private:
  void check_installation();
  void read_job_description(const COMMAND_LINE& options);
  void prepare_shared_directory();
  void name_vm(const COMMAND_LINE& options);
  void restore_checkpoint();
  void handle_bring_up_failure(int result);
  void wait_until_online();
  void temporary_exit(const char* reason);
  void exit_for_retry(int delay, const char* reason, bool is_notice);
  void end_out_of_memory();
  void refresh_log_tail();
  void report_status_now();
  void save_checkpoint();

  void handle_client_requests(const RUNTIME_STATUS& status);
  void handle_guest_files();
  void decide_end(int status, bool is_notice = false, const std::string& message = "");
  void finish_as_decided();
  void take_over_earlier_vm();
  void finish_earlier_decided_end();
  void finish_completed_job();
  void finish_earlier_completion();
  void handle_vm_stopped();
  void handle_suspended();
  void run_unsuspended_pass(const RUNTIME_STATUS& status);
  void update_fraction_done();
  void periodic_status_report();
  void maybe_checkpoint();
  void send_periodic_trickle();
  void handle_preference_change(const RUNTIME_STATUS& status);
  void check_fixed_duration();
  void switch_network(const RUNTIME_STATUS& status);
  void poll_traffic_counters();
  void finish_pass(double loop_start);
  void tear_down_at_end();
  void record_run_state(bool suspended, bool now);

  VBOX_BASE& vm_;
  JOB_CLIENT& client_;
  DRIVER_CLOCK& clock_;
  DECIDED_END decided_end_;
  bool keep_failed_vm_ = false;
  // What the last run record said (RUN_RECORD_FILENAME), so that a change is
  // recorded at once.
  std::string recorded_vm_state_;
  bool recorded_suspended_ = false;
};
