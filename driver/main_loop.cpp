#include "driver/main_loop.h"

#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "driver/floppy_init_data.h"
#include "driver/guest_files.h"
#include "driver/host_check.h"
#include "driver/job_check.h"
#include "driver/job_client.h"
#include "driver/run_record.h"
#include "driver/shared_dir.h"
#include "driver/wrapper_log.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/mfile_digest_net.h"
#include "vm/vbox_vm.h"

namespace {

constexpr double kOnlineTimeout = 300;
constexpr double kStatusReportInterval = 6000;

const char kUnmanageable[] = "VM job unmanageable, restarting later.";
const char kCleanUp[] = "VM environment needed to be cleaned up.";

const char kVtxNote[] =
    "   NOTE: ZEMLO has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

}  // namespace

double SYSTEM_CLOCK::now() { return monotonic_clock(); }
void SYSTEM_CLOCK::sleep(double seconds) { sleep_seconds(seconds); }

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
  COMMAND_LINE options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool has_value = i + 1 < argc;
    if (!strcmp(arg, "--trickle") && has_value) {
      options.trickle_interval = atof(argv[++i]);
    } else if (!strcmp(arg, "--ncpus") && has_value) {
      options.ncpus = atof(argv[++i]);
    } else if (!strcmp(arg, "--memory_size_mb") && has_value) {
      options.memory_size_mb = atof(argv[++i]);
    } else if (!strcmp(arg, "--vmimage") && has_value) {
      options.image_number = atoi(argv[++i]);
    } else if (!strcmp(arg, "--hypervisor") && has_value) {
      options.hypervisor = argv[++i];
    } else if (!strcmp(arg, "--register_only")) {
      options.register_only = true;
    } else if (!strcmp(arg, "--keep-failed-vm")) {
      options.keep_failed_vm = true;
    } else if (!strcmp(arg, "--no-checkpoint-offset")) {
      options.no_checkpoint_offset = true;
    } else if (!strcmp(arg, "--help")) {
      options.help = true;
    } else if (!strcmp(arg, "--version")) {
      options.version = true;
    } else if (!strcmp(arg, "--check")) {
      options.check = true;
    } else if (!strcmp(arg, "--job") && has_value) {
      ++i;
    }
  }
  return options;
}

JOB_DRIVER::JOB_DRIVER(VBOX_BASE& vm, JOB_CLIENT& client, DRIVER_CLOCK& clock)
    : vm_(vm), client_(client), clock_(clock) {}

void JOB_DRIVER::temporary_exit(const char* reason) { exit_for_retry(kRetryTomorrow, reason, false); }

// The client's temporary exit returns only when it could not write its file
// (no free inode, no quota). Going on from there would tear the VM down and
// report an unfinished job as done, losing its work. The run ends instead as
// it stands, without a report: the client runs the job again, and that run
// finds the VM and the checkpoint as this one left them.
void JOB_DRIVER::exit_for_retry(int delay, const char* reason, bool is_notice) {
  record_run_state(recorded_suspended_, true);
  (void)client_.temporary_exit(delay, reason, is_notice);
  wrapper_log("ERROR: cannot ask to be run again later; ending with the VM and the checkpoint kept.");
  client_.end_unreported();
}

// A guest's message as its log line shows it: the line feeds that end it in
// the file (the client is given them) would put the line's full stop on a
// line of its own.
static std::string logged_text(const std::string& message) {
  size_t end = message.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : message.substr(0, end + 1);
}

// The failure detectors search vm_log_tail, which the controller refreshes
// only while the VM is online. After a failed start, or once the VM has
// stopped, the lines that explain why are the last ones VirtualBox wrote:
// read them before judging.
void JOB_DRIVER::refresh_log_tail() { vm_.tail_vm_log(vm_.vm_log_tail, true, VM_LOG_TAIL_BYTES); }

// ---- Start-up ---------------------------------------------------------

bool kernel_entropy(unsigned& bits) { return getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits; }

// The offset exists so that the jobs of one host do not snapshot together,
// and the client starts them together: in the same second, from images of
// the same time. The seed is therefore the kernel's randomness, or, where
// that fails, this process's id mixed with the clock's nanoseconds, both of
// which differ between jobs started at once.
unsigned random_seed(bool (*entropy)(unsigned& bits)) {
  unsigned bits = 0;
  if (entropy(bits)) return bits;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(now.tv_nsec);
}

static void seed_random_generator() { srand(random_seed(kernel_entropy)); }

int draw_checkpoint_offset() {
  double r = rand() / 2147483647.0;
  return static_cast<int>(r * 100000) % 600;
}

int JOB_DRIVER::start_up(int argc, const char* const* argv) {
  (void)client_.load_init_data();
  (void)client_.copy_init_data(init_data);

  COMMAND_LINE options = parse_command_line(argc, argv);
  run_state.trickle_interval = options.trickle_interval;
  vm_.registration_only = options.register_only;
  vm_.init_data = &init_data;
  keep_failed_vm_ = options.keep_failed_vm;

  seed_random_generator();
  run_state.random_checkpoint_offset = options.no_checkpoint_offset ? 0 : draw_checkpoint_offset();
  wrapper_log("Feature: Checkpoint interval offset (%d seconds)", run_state.random_checkpoint_offset);
  if (run_state.trickle_interval > 0) {
    wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", run_state.trickle_interval);
  }

  check_installation();
  read_job_description(options);
  prepare_shared_directory();
  name_vm(options);
  restore_checkpoint();
  if (vm_.job_duration != 0 && run_state.elapsed_time > vm_.job_duration) return EXIT_PAST_JOB_DURATION;
  return 0;
}

// The findings come from the same functions `guestkeeper --check` runs
// (driver/host_check.h): a failing one is logged with the job's own line and
// ends the job with its reason.
void JOB_DRIVER::check_installation() {
  CHECK_FINDING detected = detect_virtualbox(vm_);
  if (detected.verdict == CHECK_VERDICT::fail) {
    wrapper_log("%s", detected.found.c_str());
    temporary_exit(detected.job_exit_reason.c_str());
  }
  const std::string hypervisor = vm_.hypervisor_version_text();
  if (!hypervisor.empty()) wrapper_log("Detected: %s", hypervisor.c_str());

  std::string app_info = std::string(init_data.project_dir) + "/app_info.xml";
  if (file_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
  if (init_data.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
  if (init_data.vbox_window || client_.standalone_mode()) {
    wrapper_log("Detected: Headless Mode Disabled");
    vm_.run_headless = false;
  }
  if (init_data.using_sandbox && init_data.vbox_window) {
    wrapper_log("Invalid configuration detected.");
    wrapper_log(
        "NOTE: ZEMLO cannot be installed as a service and run VirtualBox in headfull mode at the same time.");
    temporary_exit("Incompatible configuration detected.");
  }
  CHECK_FINDING version = check_vbox_version(vm_);
  if (version.verdict == CHECK_VERDICT::fail) {
    wrapper_log("%s", version.found.c_str());
    exit_for_retry(kRetryTomorrow, version.job_exit_reason.c_str(), true);
  }
  CHECK_FINDINGS service;
  check_vbox_service(vm_, service);
  if (service[0].verdict == CHECK_VERDICT::fail) {
    wrapper_log("%s", service[0].found.c_str());
    exit_for_retry(kRetryTomorrow, service[0].job_exit_reason.c_str(), false);
  }
}

// The same findings `guestkeeper --check --job` prints (driver/job_check.h):
// a description that cannot work ends the job here, before the hypervisor is
// asked to build anything, since no retry would mend it.
void JOB_DRIVER::read_job_description(const COMMAND_LINE& options) {
  std::string path;
  (void)resolve_soft_link(VBOX_JOB_FILENAME, path);
  int r = vm_.parse(path.c_str());
  CHECK_FINDINGS findings;
  check_job_description(VBOX_JOB_FILENAME, r, vm_, hypervisor, options.memory_size_mb, findings);
  for (const CHECK_FINDING& f : findings) wrapper_log("%s", f.found.c_str());
  if (r == 0 && !job_could_run(findings)) r = ERR_XML_PARSE;
  if (r) {
    wrapper_log("ERROR: Cannot parse job file: %d", r);
    client_.finish(r);
  }
  wrapper_log("Detected: Minimum checkpoint interval (%f seconds)", vm_.minimum_checkpoint_interval);
  drop_unsafe_guest_file_names(vm_);
}

void JOB_DRIVER::prepare_shared_directory() {
  if (!vm_.enable_shared_directory) return;
  if (file_exists(SHARED_DIR_NAME)) {
    if (!is_directory(SHARED_DIR_NAME)) wrapper_log("ERROR: 'shared' exists but is not a directory.");
  } else {
    int r = make_directory(SHARED_DIR_NAME);
    if (r) wrapper_log("ERROR: couldn't created shared directory: %s.", error_text(r));
  }
  for (const std::string& name : vm_.copy_to_shared) {
    // The same name is read in the slot: one leaving "shared" would leave the
    // slot as well. Refused (and logged) before anything is opened.
    if (!shared_name_is_safe(name.c_str())) continue;
    if (shared_entry_exists(name.c_str())) continue;
    if (copy_into_shared(name.c_str(), name.c_str()) == 0) {
      wrapper_log("Successfully copied '%s' to the shared directory.", name.c_str());
    } else {
      wrapper_log("Failed to copy '%s' to the shared directory.", name.c_str());
    }
  }
}

static std::string numbered_file(const char* stem, int number, const char* extension) {
  char name[256];
  snprintf(name, sizeof name, "%s_%d.%s", stem, number, extension);
  return name;
}

void JOB_DRIVER::name_vm(const COMMAND_LINE& options) {
  vm_.machine_name = "zemlo_";
  vm_.disk_image_file = "vm_image.vdi";
  if (client_.standalone_mode()) {
    vm_.machine_name += "standalone";
    vm_.machine_description = "standalone";
    if (vm_.enable_floppyio) vm_.floppy_image_file = "vm_floppy.img";
  } else {
    const char* wu = init_data.wu_name;
    std::string digest =
        md5_hex_text(reinterpret_cast<const unsigned char*>(wu), static_cast<int>(strlen(wu)));
    vm_.machine_name += digest.substr(0, 16);
    vm_.machine_description = wu;
    if (options.image_number) {
      vm_.disk_image_file = numbered_file("vm_image", options.image_number, "vdi");
    }
    if (vm_.enable_floppyio) vm_.floppy_image_file = numbered_file("vm_floppy", init_data.slot, "img");
  }
  if (vm_.enable_cache_disk) vm_.cache_disk_file = "vm_cache.vdi";
  if (vm_.enable_isocontextualization) vm_.iso_image_file = "vm_isocontext.iso";

  if (init_data.ncpus > 1 || options.ncpus > 1) {
    double ncpus = options.ncpus != 0 ? options.ncpus : init_data.ncpus;
    char text[32];
    snprintf(text, sizeof text, "%d", bounded_int(ceil(ncpus), 1, INT_MAX));
    vm_.cpu_count_text = text;
  } else {
    vm_.cpu_count_text = "1";
  }
  vm_.memory_size_mb = job_memory_mb(vm_, options.memory_size_mb);
  if (init_data.vbox_window && !init_data.using_sandbox) vm_.run_headless = false;
}

void JOB_DRIVER::restore_checkpoint() {
  (void)checkpoint.parse();
  run_state.elapsed_time = checkpoint.elapsed_time;
  run_state.current_cpu_time = checkpoint.cpu_time;
  run_state.restored_cpu_time = checkpoint.cpu_time;
  run_state.checkpoint_cpu_mark = checkpoint.cpu_time;
  run_state.checkpoint_elapsed_mark = checkpoint.elapsed_time;
  // A first run's checkpoint has no port yet: the job's own, when it names
  // one, stands until the checkpoint records the port in use.
  if (checkpoint.webapi_port != 0) vm_.pf_host_port = checkpoint.webapi_port;
  vm_.desktop_port = static_cast<uint32_t>(checkpoint.remote_desktop_port);
}

// ---- Bring-up ---------------------------------------------------------

void JOB_DRIVER::report_status_now() {
  (void)client_.report_job_status(run_state.current_cpu_time, run_state.checkpoint_cpu_mark,
                                  run_state.fraction_done, vm_.vm_process_id, run_state.bytes_sent,
                                  run_state.bytes_received);
}

void JOB_DRIVER::bring_up() {
  const int recorded = read_decided_end(decided_end_);
  if (recorded == 0) {
    finish_earlier_decided_end();
    return;
  }
  if (recorded != ERR_FOPEN) wrapper_log("ERROR: %s is damaged; it is ignored.", DECIDED_END_FILENAME);
  if (completion_file_present(vm_)) {
    finish_earlier_completion();
    return;
  }
  int r = vm_.bring_up(run_state.current_cpu_time > 0);
  if (r) handle_bring_up_failure(r);

  wrapper_log("Reporting VM Process ID to ZEMLO.");
  report_status_now();
  wait_until_online();
  write_floppy_init_data(init_data, vm_);
  report_web_application(vm_, client_);
  report_remote_desktop(vm_, client_);
  checkpoint.webapi_port = vm_.pf_host_port;
  checkpoint.remote_desktop_port = static_cast<int>(vm_.desktop_port);
  (void)checkpoint.update(run_state.elapsed_time, run_state.current_cpu_time);
  client_.set_reread_requested(1);
}

void JOB_DRIVER::wait_until_online() {
  double deadline = clock_.now() + kOnlineTimeout;
  do {
    (void)vm_.refresh_state(false);
    if (vm_.is_online && !vm_.is_restoring) break;
    clock_.sleep(1);
  } while (clock_.now() <= deadline);

  (void)vm_.deprioritize_vm();
  (void)vm_.refresh_state(true);
  if (!vm_.is_online && clock_.now() >= deadline) {
    wrapper_log("NOTE: VM failed to enter an online state within the timeout period.");
    wrapper_log("  This might be a temporary problem and so this job will be rescheduled for another time.");
    (void)vm_.reprioritize_vm();
    (void)vm_.power_off_vm();
    vm_.report_hypervisor_logs(true);
    temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.");
  }
}

namespace {

enum FailureKind { TEMPORARY, PERMANENT };

struct BRING_UP_FAILURE {
  FailureKind kind;
  const char* note;  // logged with "\n%s"; null for none
  const char* reason;  // temporary: what the client is told
  int finish_code;  // permanent: the job's status
  bool skip_tear_down;
  bool report_logs;
};

BRING_UP_FAILURE classify_bring_up_failure(int r, VBOX_BASE& vm) {
  static const char kCleanUpNote[] =
      "    ZEMLO will be notified that it needs to clean up the environment.\n"
      "    This is a temporary problem and so this job will be rescheduled for another time.\n";
  static const char kAlreadyRunningNote[] =
      "   NOTE: VM was already running.\n"
      "    ZEMLO will be notified that it needs to clean up the environment.\n"
      "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
  static const char kServiceCrashNote[] =
      "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
      "    operation and this job cannot be recovered.\n";
  static const char kSessionLockNote[] =
      "   NOTE: VM session lock error encountered.\n"
      "    ZEMLO will be notified that it needs to clean up the environment.\n"
      "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
  static const char kMissingNote[] =
      "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
      "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
      "    Please report this issue to the project so that it can be addresssed.\n";
  static const char kInUseNote[] =
      "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
      "    for virtual machines feature in exclusive mode.\n";
  static const char kMemoryNote[] =
      "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
      "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

  // --register_only stops once the VM is registered: it ends the job, and
  // the VM stays for whoever asked for it.
  if (vm.registration_only && r == ERR_FOPEN) return {PERMANENT, nullptr, nullptr, r, true, false};
  if (r == VBOX_CLEANUP_NEEDED) return {TEMPORARY, kCleanUpNote, kCleanUp, 0, false, false};
  if (r == ERR_NOT_EXITED) return {TEMPORARY, kAlreadyRunningNote, kCleanUp, 0, false, false};
  if (r == ERR_INVALID_PARAM) {
    return {TEMPORARY, nullptr, "Please upgrade ZEMLO to the latest version.", 0, false, false};
  }
  // The hypervisor's service ended while the snapshot was being restored
  // (VirtualBox's VBoxSVC): the job cannot be recovered. A VM held by
  // another session may be free later.
  const RESULT_MEANING meaning = vm.result_meaning(r);
  if (meaning == RESULT_MEANING::gone) return {PERMANENT, kServiceCrashNote, nullptr, ERR_EXEC, true, false};
  if (meaning == RESULT_MEANING::busy) return {TEMPORARY, kSessionLockNote, kCleanUp, 0, false, false};
  if (vm.log_shows_hwaccel_disabled()) return {PERMANENT, kVtxNote, nullptr, ERR_EXEC, false, false};
  if (vm.log_shows_hwaccel_missing()) return {PERMANENT, kMissingNote, nullptr, r, false, false};
  if (vm.log_shows_hwaccel_in_use()) {
    return {TEMPORARY, kInUseNote, "Forign VM Hypervisor locked hardware acceleration features.",
            0,         false,      false};
  }
  if (vm.log_shows_host_out_of_memory()) {
    return {TEMPORARY, kMemoryNote, "VM Hypervisor was unable to allocate enough memory to start VM.",
            0,         false,       false};
  }
  return {PERMANENT, nullptr, nullptr, r, false, true};
}

}  // namespace

void JOB_DRIVER::handle_bring_up_failure(int result) {
  refresh_log_tail();
  BRING_UP_FAILURE failure = classify_bring_up_failure(result, vm_);
  if (failure.kind == PERMANENT) {
    decide_end(failure.finish_code);
    if (!failure.skip_tear_down) tear_down_at_end();
    (void)checkpoint.update(run_state.elapsed_time, run_state.current_cpu_time);
    if (failure.note) wrapper_log("\n%s", failure.note);
    if (failure.report_logs) vm_.report_hypervisor_logs(true);
    finish_as_decided();
    return;
  }
  if (vm_.vm_process_id) report_status_now();
  clock_.sleep(5);
  if (failure.note) wrapper_log("\n%s", failure.note);
  temporary_exit(failure.reason);
}

// ---- Main loop --------------------------------------------------------

void JOB_DRIVER::run() {
  for (;;) {
    try {
      run_pass();
    } catch (const std::bad_alloc&) {
      end_out_of_memory();
    }
  }
}

// Memory ran out during a pass (a huge output or file got past every bound,
// or the host is starved): the job must not abort with its VM left running.
// It ends as a VM it cannot manage does, to be run again later.
void JOB_DRIVER::end_out_of_memory() {
  wrapper_log("ERROR: Guestkeeper ran out of memory, rescheduling task for a later time.");
  (void)vm_.reprioritize_vm();
  (void)vm_.power_off_vm();
  temporary_exit(kUnmanageable);
}

void JOB_DRIVER::run_pass() {
  double loop_start = clock_.now();
  run_state.pass_count += 1;

  if (vm_.refresh_state(true)) {
    wrapper_log("ERROR: Guestkeeper lost communication with %s, rescheduling task for a later time.",
                vm_.hypervisor_name());
    (void)vm_.reprioritize_vm();
    (void)vm_.power_off_vm();
    temporary_exit(kUnmanageable);
  }
  if (vm_.enable_graphics_support) {
    (void)client_.write_graphics_status(run_state.current_cpu_time, run_state.elapsed_time,
                                        run_state.fraction_done);
  }

  RUNTIME_STATUS status;
  client_.read_status(status);
  handle_client_requests(status);
  handle_guest_files();
  handle_vm_stopped();

  if (status.suspended) {
    handle_suspended();
  } else {
    run_unsuspended_pass(status);
  }
  switch_network(status);
  poll_traffic_counters();
  if (run_state.net_report_pending) {
    int r = client_.report_job_status(run_state.current_cpu_time, run_state.checkpoint_cpu_mark,
                                      run_state.fraction_done, vm_.vm_process_id, run_state.bytes_sent,
                                      run_state.bytes_received);
    if (r == 0) run_state.net_report_pending = false;
  }
  record_run_state(status.suspended != 0, false);
  finish_pass(loop_start);
}

// A few small writes a minute at most: `guestkeeper --status` reads the
// record rather than asking the hypervisor's monitor, which serves one
// client at a time.
void JOB_DRIVER::record_run_state(bool suspended, bool now) {
  if (!now && run_state.pass_count % 10 != 1 && vm_.last_reported_state == recorded_vm_state_ &&
      suspended == recorded_suspended_) {
    return;
  }
  RUN_RECORD record;
  record.guestkeeper_pid = static_cast<int>(getpid());
  record.hypervisor = vm_.hypervisor_option_name();
  record.hypervisor_version = vm_.hypervisor_version_text();
  record.machine_name = vm_.machine_name;
  record.vm_state = vm_.last_reported_state;
  record.vm_pid = static_cast<int>(vm_.vm_process_id);
  record.suspended = suspended;
  record.elapsed_time = run_state.elapsed_time;
  record.cpu_time = run_state.current_cpu_time;
  record.fraction_done = run_state.fraction_done;
  record.updated = wall_clock();
  if (write_run_record(record) != 0) return;
  recorded_vm_state_ = record.vm_state;
  recorded_suspended_ = suspended;
}

// Every end decided on removes the VM, unless a maintainer trying the job
// asked to keep a failed one: it is then left as it is (still running, if it
// was) and the log says how to look inside and how to remove it. The end
// stays on record, so a restart in the slot finishes the same way, removing
// the VM unless it is given the option again.
void JOB_DRIVER::tear_down_at_end() {
  if (keep_failed_vm_ && decided_end_.status != 0) {
    wrapper_log("Keeping the failed VM for inspection (--keep-failed-vm): it is not removed.");
    vm_.log_kept_vm();
    return;
  }
  vm_.tear_down();
}

// Takes a snapshot and, when it worked, records it as the checkpoint.
void JOB_DRIVER::save_checkpoint() {
  if (vm_.take_snapshot(run_state.elapsed_time)) return;
  (void)checkpoint.update(run_state.elapsed_time, run_state.current_cpu_time);
  client_.checkpoint_done();
}

void JOB_DRIVER::handle_client_requests(const RUNTIME_STATUS& status) {
  if (status.no_heartbeat || status.quit_request) {
    (void)vm_.reprioritize_vm();
    if (vm_.enable_vm_savestate_usage) {
      save_checkpoint();
      (void)vm_.save_vm();
    } else {
      (void)vm_.power_off_vm();
    }
    exit_for_retry(kRetryTomorrow, nullptr, false);
    return;
  }
  if (status.abort_request) {
    decide_end(EXIT_JOB_ABORTED);
    (void)vm_.reprioritize_vm();
    tear_down_at_end();
    vm_.report_hypervisor_logs(true);
    finish_as_decided();
    return;
  }
}

// Every finish that removes the VM decides its end here, before the first
// step of the clean-up: once the snapshots or the disk are deleted, a run cut
// off there (a kill, a power cut) has left nothing to start again, and the
// next run must end the job as this one would have (finish_earlier_decided_end).
// Called only once the finish is certain, so no temporary exit follows a
// record. A record that cannot be written leaves the clean-up to go on: the
// end itself is no less decided.
void JOB_DRIVER::decide_end(int status, bool is_notice, const std::string& message) {
  decided_end_.status = status;
  decided_end_.is_notice = is_notice;
  decided_end_.message = is_notice ? message : std::string();
  record_run_state(recorded_suspended_, true);
  if (record_decided_end(decided_end_) != 0) {
    wrapper_log("ERROR: could not write %s.", DECIDED_END_FILENAME);
  }
}

void JOB_DRIVER::finish_as_decided() {
  if (decided_end_.is_notice) {
    client_.finish_with_message(decided_end_.status, decided_end_.message.c_str(), true);
  } else {
    client_.finish(decided_end_.status);
  }
}

void JOB_DRIVER::finish_completed_job() {
  wrapper_log("VM Completion File Detected.");
  read_completion_file(run_state.exit_code, run_state.is_notice, run_state.message, vm_);
  if (!run_state.message.empty())
    wrapper_log("VM Completion Message: %s.", logged_text(run_state.message).c_str());
  decide_end(run_state.exit_code, run_state.is_notice, run_state.message);
  (void)vm_.reprioritize_vm();
  tear_down_at_end();
  finish_as_decided();
}

// What an earlier run cut off in its clean-up left of the VM is addressed by
// its name and removed on the way to the end.
void JOB_DRIVER::take_over_earlier_vm() {
  vm_.target_vm = vm_.machine_name;
  vm_.skip_written_guest_log();
  (void)vm_.refresh_state(false);
}

// An earlier run had decided the job's end and was cut off during the
// clean-up that followed; the snapshot and the disk the VM would start from
// may be gone already. The job ends as that run would have ended it.
void JOB_DRIVER::finish_earlier_decided_end() {
  wrapper_log(
      "The job's end was decided in an earlier run (status %d): finishing without starting "
      "the VM again.",
      decided_end_.status);
  take_over_earlier_vm();
  tear_down_at_end();
  finish_as_decided();
}

// The guest finished in an earlier run, which was ended (a kill, a power cut)
// during its clean-up, after the guest's completion file and results were in
// the shared folder but before the client heard of it. That clean-up may
// already have deleted the snapshot and the disk the VM would start from, so
// the job ends now as the earlier run would have ended it, and what is left
// of the VM is removed on the way.
void JOB_DRIVER::finish_earlier_completion() {
  wrapper_log("The guest completed in an earlier run: finishing without starting the VM again.");
  take_over_earlier_vm();
  finish_completed_job();
}

void JOB_DRIVER::handle_guest_files() {
  if (completion_file_present(vm_)) {
    finish_completed_job();
    return;
  }
  if (temporary_exit_file_present(vm_)) {
    wrapper_log("VM Temporary Exit File Detected.");
    read_temporary_exit_file(run_state.restart_delay, run_state.is_notice, run_state.message, vm_);
    if (!run_state.message.empty()) {
      wrapper_log("VM Temporary Exit Message: %s.", logged_text(run_state.message).c_str());
    }
    (void)remove_temporary_exit_file(vm_);
    (void)vm_.reprioritize_vm();
    save_checkpoint();
    (void)vm_.power_off_vm();
    if (run_state.is_notice) {
      exit_for_retry(run_state.restart_delay, run_state.message.c_str(), true);
    } else {
      exit_for_retry(run_state.restart_delay, nullptr, false);
    }
    return;
  }
}

void JOB_DRIVER::handle_vm_stopped() {
  if (!vm_.is_online) {
    refresh_log_tail();
    if (vm_.log_shows_host_out_of_memory()) {
      wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
      wrapper_log(
          "  This might be a temporary problem and so this job will be rescheduled for another time.");
      (void)vm_.reprioritize_vm();
      (void)vm_.power_off_vm();
      temporary_exit("VM Hypervisor was unable to allocate enough memory.");
      return;
    }
    // The status is read before the clean-up, to be on record before it.
    const bool premature = vm_.is_crashed || vm_.job_duration > run_state.elapsed_time;
    if (premature) (void)vm_.read_vm_exit_status(run_state.exit_code);
    decide_end(premature ? (run_state.exit_code ? run_state.exit_code : EXIT_JOB_ABORTED) : 0);
    tear_down_at_end();
    if (premature) {
      wrapper_log("VM Premature Shutdown Detected.");
      vm_.report_hypervisor_logs(true);
    } else {
      wrapper_log("Virtual machine exited.");
      vm_.report_hypervisor_logs(false);
    }
    finish_as_decided();
    return;
  }
  if (vm_.log_shows_guest_out_of_memory()) {
    wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
    decide_end(EXIT_GUEST_OUT_OF_MEMORY);
    (void)vm_.reprioritize_vm();
    vm_.report_hypervisor_logs(true);
    // The job is over and the client will clear the slot: a VM left
    // registered would point at deleted files for good.
    tear_down_at_end();
    finish_as_decided();
    return;
  }
}

void JOB_DRIVER::handle_suspended() {
  if (vm_.is_suspended) return;
  // A VM held by another party cannot be managed now; any other failure
  // leaves it running, and the next pass asks again.
  if (vm_.result_meaning(vm_.pause_vm()) == RESULT_MEANING::busy) {
    wrapper_log("ERROR: VM task failed to pause, rescheduling task for a later time.");
    (void)vm_.power_off_vm();
    temporary_exit(kUnmanageable);
  }
}

void JOB_DRIVER::run_unsuspended_pass(const RUNTIME_STATUS& status) {
  if (vm_.is_suspended && vm_.result_meaning(vm_.resume_vm()) == RESULT_MEANING::busy) {
    wrapper_log("ERROR: VM task failed to resume, rescheduling task for a later time.");
    (void)vm_.power_off_vm();
    temporary_exit(kUnmanageable);
  }
  if (run_state.pass_count % 10 == 0) {
    run_state.current_cpu_time = run_state.restored_cpu_time + vm_.read_vm_cpu_time();
    relay_trickles(vm_, client_);
    relay_intermediate_uploads(vm_, client_);
  }
  update_fraction_done();
  (void)client_.report_progress(run_state.current_cpu_time, run_state.checkpoint_cpu_mark,
                                run_state.fraction_done);
  periodic_status_report();
  maybe_checkpoint();
  if (run_state.trickle_interval != 0) send_periodic_trickle();
  handle_preference_change(status);
  check_fixed_duration();
}

void JOB_DRIVER::update_fraction_done() {
  if (vm_.job_duration != 0) {
    run_state.fraction_done = run_state.elapsed_time / vm_.job_duration;
  } else if (!vm_.fraction_done_filename.empty()) {
    read_fraction_done_file(run_state.fraction_done, vm_);
  }
  if (run_state.fraction_done > 1) run_state.fraction_done = 1;
}

void JOB_DRIVER::periodic_status_report() {
  if (run_state.elapsed_time - run_state.status_report_mark < kStatusReportInterval) return;
  run_state.status_report_mark = run_state.elapsed_time;
  if (vm_.job_duration != 0) wrapper_log("Status Report: Job Duration: '%f'", vm_.job_duration);
  if (run_state.elapsed_time != 0) {
    wrapper_log("Status Report: Elapsed Time: '%f'", run_state.elapsed_time);
  }
  wrapper_log("Status Report: CPU Time: '%f'", run_state.current_cpu_time);
  if (init_data.global_preferences.daily_xfer_limit_mb != 0) {
    wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", run_state.bytes_sent);
    wrapper_log("Status Report: Network Bytes Received (Total): '%f'", run_state.bytes_received);
  }
  vm_.report_hypervisor_status();
}

void JOB_DRIVER::maybe_checkpoint() {
  if (!client_.checkpoint_due()) return;
  if (run_state.elapsed_time < run_state.checkpoint_elapsed_mark + vm_.minimum_checkpoint_interval +
                                   run_state.random_checkpoint_offset) {
    return;
  }
  if (run_state.random_checkpoint_offset > 0) run_state.random_checkpoint_offset = 0;
  int r = vm_.take_snapshot(run_state.elapsed_time);
  if (r) {
    wrapper_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", r);
    (void)vm_.power_off_vm();
    temporary_exit(kUnmanageable);
    return;
  }
  (void)checkpoint.update(run_state.elapsed_time, run_state.current_cpu_time);
  run_state.checkpoint_elapsed_mark = run_state.elapsed_time;
  run_state.checkpoint_cpu_mark = run_state.current_cpu_time;
  client_.checkpoint_done();
}

void JOB_DRIVER::send_periodic_trickle() {
  if (run_state.elapsed_time - run_state.last_trickle_time < run_state.trickle_interval) return;
  run_state.last_trickle_time = run_state.elapsed_time;
  wrapper_log("Status Report: Trickle-Up Event.");
  char text[128];
  snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", run_state.last_trickle_time);
  int r = client_.send_trickle_up("cpu_time", text);
  if (r) wrapper_log("Sending Trickle-Up Event failed (%d).", r);
}

void JOB_DRIVER::apply_throttles() {
  double cpu_cap = init_data.global_preferences.cpu_usage_limit;
  if (cpu_cap == 0) cpu_cap = 100;
  (void)vm_.apply_cpu_cap(bounded_int(cpu_cap, 1, 100));

  double up = init_data.global_preferences.max_bytes_sec_up;
  double down = init_data.global_preferences.max_bytes_sec_down;
  double bandwidth = up;
  if (down != 0 && (up == 0 || up > down)) bandwidth = down;
  if (bandwidth != 0) (void)vm_.apply_bandwidth_cap(bounded_int(bandwidth / 1024, 0, INT_MAX));
}

void JOB_DRIVER::handle_preference_change(const RUNTIME_STATUS& status) {
  if (!status.reread_requested) return;
  client_.set_reread_requested(0);
  wrapper_log("Preference change detected");
  (void)client_.load_init_data();
  (void)client_.copy_init_data(init_data);
  apply_throttles();
  // The interval that applies: the client's period may be 0, which the
  // runtime reads as its default.
  wrapper_log("Checkpoint Interval is now %d seconds.", client_.checkpoint_interval());
}

void JOB_DRIVER::check_fixed_duration() {
  if (vm_.job_duration == 0 || run_state.elapsed_time <= vm_.job_duration) return;
  // Before the end is decided: a restart that finishes from the record
  // finds the file already there.
  if (vm_.enable_vemo_dataformat) {
    FILE* f = open_file("output", "w");
    if (f) {
      fputs("Work Unit completed!\n", f);
      fclose(f);
    }
  }
  decide_end(0);
  tear_down_at_end();
  finish_as_decided();
}

void JOB_DRIVER::switch_network(const RUNTIME_STATUS& status) {
  if (!vm_.enable_network) return;
  if (status.network_suspended && !vm_.is_network_cut) {
    (void)vm_.switch_network_cable(false);
  } else if (!status.network_suspended && vm_.is_network_cut) {
    (void)vm_.switch_network_cable(true);
  }
}

void JOB_DRIVER::poll_traffic_counters() {
  if (init_data.global_preferences.daily_xfer_limit_mb == 0 || !vm_.enable_network || vm_.is_suspended) {
    return;
  }
  if (--run_state.net_poll_countdown > 0) return;
  run_state.net_poll_countdown = kNetPollPasses;
  double bytes;
  if (vm_.read_bytes_sent(bytes) == 0 && bytes != run_state.bytes_sent) {
    run_state.bytes_sent = bytes;
    run_state.net_report_pending = true;
  }
  if (vm_.read_bytes_received(bytes) == 0 && bytes != run_state.bytes_received) {
    run_state.bytes_received = bytes;
    run_state.net_report_pending = true;
  }
}

// The pass sleeps to the end of its second, and the elapsed time grows by
// what the pass really lasted, its sleep included: a fixed second a pass
// would run ahead of the real time by whatever the sleeps overrun or fall
// short. A pass whose work part the clock cannot have measured (it went back,
// or jumped a minute) counts its sleep alone.
void JOB_DRIVER::finish_pass(double loop_start) {
  double d = clock_.now() - loop_start;
  if (d < 0 || d > 60) d = 0;
  double slept = 0;
  if (1 - d > 0) {
    const double sleep_start = clock_.now();
    clock_.sleep(1 - d);
    slept = clock_.now() - sleep_start;
    if (slept < 0 || slept > 60) slept = 1 - d;
  }
  RUNTIME_STATUS status;
  client_.read_status(status);
  if (!status.suspended && !vm_.is_suspended) run_state.elapsed_time += d + slept;
}
