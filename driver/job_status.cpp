/*
 * Answers a status request in three steps: read the arguments and enter the slot, gather what is
 * known into one JOB_VIEW, then print that view as text or JSON. The slot must be entered first
 * because the records are opened by relative names. Both printers only read the view and share
 * job_state_text, so they agree on the job's state. A held lock outranks the end files, and a VM
 * state from the controller outranks the one in the run record.
 */
#include "driver/job_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/checkpoint.h"
#include "driver/run_record.h"
#include "runtime/status.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/formatters.h"
#include "support/process_table.h"
#include "vm/vbox_vm.h"

namespace {

const char kStatusUsage[] = "usage: guestkeeper --status [--json] [SLOT]\n";
const char kLockFile[] = "zemlo_lockfile";
const char kLogFile[] = "stderr.txt";

// How the job's last run ended, from the files the runtime leaves the client.
struct RUN_END {
  std::string how = "none";  // "finished", "temporary_exit", "cut_off", "none"
  int status = 0;  // the finish status, or the retry delay in seconds
  std::string message;  // the finish message or the retry reason
};

// The has_ flags say whether the member beside them was read successfully. print_json writes
// several fields of the record and the checkpoint whatever the flags say, so a new member needs a
// default that reads as "nothing known".
struct JOB_VIEW {
  std::string slot;
  int guestkeeper_pid = 0;  // the lock's holder: the job runs
  bool has_record = false;
  RUN_RECORD record;
  RUN_END end;
  bool has_decided_end = false;
  DECIDED_END decided_end;
  bool has_checkpoint = false;
  VBOX_CHECKPOINT checkpoint;
  double checkpoint_time = 0;
  VM_STATUS_VIEW vm;
  std::vector<std::string> log_files;
};

// A file that cannot be read gives an empty list, so callers check the size before they index.
std::vector<std::string> file_lines(const char* path) {
  std::string text;
  if (read_file_to_string(path, text, 65536, false) != 0) return {};
  return split_string(text, '\n');
}

// The order of the tests is a ranking: a finish file wins over a temporary exit file, and a run
// record with neither means "cut_off". That last answer also comes out while the job is still
// running, so whoever uses the result must look at the lock holder first.
RUN_END read_run_end(bool has_record) {
  RUN_END end;
  if (file_exists(FINISH_FILE_NAME)) {
    std::vector<std::string> lines = file_lines(FINISH_FILE_NAME);
    end.how = "finished";
    end.status = lines.empty() ? 0 : atoi(lines[0].c_str());
    if (lines.size() > 1) end.message = lines[1];
  } else if (file_exists(TEMPORARY_EXIT_FILE_NAME)) {
    std::vector<std::string> lines = file_lines(TEMPORARY_EXIT_FILE_NAME);
    end.how = "temporary_exit";
    end.status = lines.empty() ? 0 : atoi(lines[0].c_str());
    // A second line "notice" is a marker and not a reason, so it is not kept. The lines "300" and
    // "low memory" give a delay of 300 s and the reason "low memory".
    if (lines.size() > 1 && lines[1] != "notice") end.message = lines[1];
  } else if (has_record) {
    end.how = "cut_off";
  }
  return end;
}

double modification_time(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<double>(st.st_mtime) : 0;
}

void gather(JOB_VIEW& v, const MAKE_CONTROLLER& make_controller) {
  v.guestkeeper_pid = lock_holder(kLockFile);
  v.has_record = read_run_record(RUN_RECORD_FILENAME, v.record) == 0;
  v.end = read_run_end(v.has_record);
  v.has_decided_end = read_decided_end(v.decided_end) == 0;
  // A checkpoint file that does not parse counts as no checkpoint.
  v.has_checkpoint = file_exists(CHECKPOINT_FILENAME) && v.checkpoint.parse() == 0;
  if (v.has_checkpoint) v.checkpoint_time = modification_time(CHECKPOINT_FILENAME);
  if (file_exists(kLogFile)) v.log_files.push_back(kLogFile);
  // Without a machine name there is no VM to ask about: no controller is made and v.vm keeps its
  // defaults.
  if (!v.has_record || v.record.machine_name.empty()) return;
  const HYPERVISOR_KIND kind =
      v.record.hypervisor == "qemu" ? HYPERVISOR_KIND::QEMU : HYPERVISOR_KIND::VIRTUALBOX;
  std::unique_ptr<VBOX_BASE> vm = make_controller(kind);
  // The names must be set before read_status_view, since nothing else tells this new controller
  // which VM is meant.
  vm->machine_name = vm->target_vm = v.record.machine_name;
  vm->trace_commands = false;
  vm->read_status_view(v.vm);
  // VirtualBox names no VM process: the one the job recorded, if it runs.
  if (v.vm.vm_pid == 0 && v.record.vm_pid > 0) {
    v.vm.vm_pid = v.record.vm_pid;
    // The recorded number is kept even when its process is gone, so that vm_text can say "process
    // 4711 ended".
    v.vm.vm_running = process_alive(v.record.vm_pid);
  }
  for (const std::string& log : v.vm.log_files) v.log_files.push_back(log);
}

// The lock comes first: while a process holds it the job runs, whatever end files lie in the slot.
// Suspension is mentioned only in that case, because the flag in the record of a process that is
// gone says nothing about now. The text is cut at 511 characters, which bounds a long finish
// message or retry reason.
std::string job_state_text(const JOB_VIEW& v) {
  char text[512];
  if (v.guestkeeper_pid) {
    snprintf(text, sizeof text, "running (guestkeeper process %d)%s", v.guestkeeper_pid,
             v.has_record && v.record.suspended ? ", suspended by the client" : "");
  } else if (v.end.how == "finished") {
    snprintf(text, sizeof text, "ended: finished with status %d%s%s", v.end.status,
             v.end.message.empty() ? "" : ", ", v.end.message.c_str());
  } else if (v.end.how == "temporary_exit") {
    snprintf(text, sizeof text, "ended: temporary exit, to run again in %d s%s%s", v.end.status,
             v.end.message.empty() ? "" : ": ", v.end.message.c_str());
  } else if (v.end.how == "cut_off") {
    snprintf(text, sizeof text,
             "not running: guestkeeper (process %d) ended without telling the client (killed?); "
             "a restart in the slot takes the job up",
             v.record.guestkeeper_pid);
  } else {
    snprintf(text, sizeof text, "no job has run here");
  }
  return text;
}

std::string vm_state_of(const JOB_VIEW& v) {
  if (!v.vm.state.empty()) return v.vm.state;
  return v.record.vm_state;
}

std::string vm_text(const JOB_VIEW& v) {
  std::string text = v.record.machine_name + ", ";
  if (!v.vm.exists) return text + "gone (removed, or never built)";
  text += v.vm.state.empty() ? v.record.vm_state + " (as the job last recorded it)" : v.vm.state;
  if (v.vm.vm_pid) {
    text += ", process " + std::to_string(v.vm.vm_pid) + (v.vm.vm_running ? " running" : " ended");
  }
  return text + " [" + v.vm.source + "]";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

void print_text(const JOB_VIEW& v) {
  printf("slot:            %s\n", v.slot.c_str());
  printf("job:             %s\n", job_state_text(v).c_str());
  if (v.has_decided_end) printf("end decided:     status %d\n", v.decided_end.status);
  if (v.has_record) {
    printf("hypervisor:      %s (%s)\n", v.record.hypervisor.c_str(), v.record.hypervisor_version.c_str());
    printf("VM:              %s\n", vm_text(v).c_str());
    printf("elapsed:         %.0f s, CPU %.1f s, fraction done %.4f (recorded %s)\n", v.record.elapsed_time,
           v.record.cpu_time, v.record.fraction_done, time_string(v.record.updated));
  }
  if (v.has_checkpoint) {
    printf("last checkpoint: at %.0f s elapsed, CPU %.1f s (written %s)\n", v.checkpoint.elapsed_time,
           v.checkpoint.cpu_time, time_string(v.checkpoint_time));
  }
  if (v.has_record) printf("snapshots:       %s\n", joined(v.vm.snapshots).c_str());
  if (v.has_checkpoint) {
    printf("ports:           web application %d, remote desktop %d (0: none)\n", v.checkpoint.webapi_port,
           v.checkpoint.remote_desktop_port);
  }
  printf("logs:            %s\n", joined(v.log_files).c_str());
}

std::string json_strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + json_quote(items[i]);
  return out + "]";
}

// JSON has no form for NaN or infinity, so these become 0.000. Three decimals are kept: a fraction
// done of 0.12345 is written as 0.123, where the text form shows four.
std::string json_number(double x) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", is_finite(x) ? x : 0.0);
  return text;
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

// The keys are the same for every slot, so a reader need not test for them. Without their records
// decided_end and checkpoint are null, while the other values fall back to the defaults in the
// view.
void print_json(const JOB_VIEW& v) {
  std::string out = "{\"slot\":" + json_quote(v.slot);
  out += ",\"running\":" + json_bool(v.guestkeeper_pid != 0);
  // Without a lock holder this is the process of the recorded run, so only "running" tells whether
  // it is alive.
  out += ",\"guestkeeper_pid\":" +
         std::to_string(v.guestkeeper_pid ? v.guestkeeper_pid : v.record.guestkeeper_pid);
  out += ",\"suspended\":" + json_bool(v.guestkeeper_pid && v.record.suspended);
  out += ",\"state\":" + json_quote(job_state_text(v));
  out += ",\"ended\":{\"how\":" + json_quote(v.guestkeeper_pid ? "running" : v.end.how);
  out += ",\"status\":" + std::to_string(v.end.status) + ",\"message\":" + json_quote(v.end.message) + "}";
  out += ",\"decided_end\":";
  out += v.has_decided_end ? "{\"status\":" + std::to_string(v.decided_end.status) +
                                 ",\"message\":" + json_quote(v.decided_end.message) + "}"
                           : "null";
  out += ",\"hypervisor\":" + json_quote(v.record.hypervisor);
  out += ",\"hypervisor_version\":" + json_quote(v.record.hypervisor_version);
  out += ",\"vm\":{\"name\":" + json_quote(v.record.machine_name) + ",\"exists\":" + json_bool(v.vm.exists);
  // A VM that does not exist gets an empty state even if the record still holds one, which would
  // otherwise pass for a present state.
  out += ",\"state\":" + json_quote(v.vm.exists ? vm_state_of(v) : "") +
         ",\"state_source\":" + json_quote(v.vm.state.empty() ? "run record" : v.vm.source);
  out +=
      ",\"pid\":" + std::to_string(v.vm.vm_pid) + ",\"process_running\":" + json_bool(v.vm.vm_running) + "}";
  out += ",\"elapsed_time\":" + json_number(v.record.elapsed_time);
  out += ",\"cpu_time\":" + json_number(v.record.cpu_time);
  out += ",\"fraction_done\":" + json_number(v.record.fraction_done);
  out += ",\"recorded_at\":" + json_number(v.record.updated);
  out += ",\"checkpoint\":";
  out += v.has_checkpoint ? "{\"elapsed_time\":" + json_number(v.checkpoint.elapsed_time) +
                                ",\"cpu_time\":" + json_number(v.checkpoint.cpu_time) +
                                ",\"written_at\":" + json_number(v.checkpoint_time) + "}"
                          : "null";
  out += ",\"snapshots\":" + json_strings(v.vm.snapshots);
  out += ",\"ports\":{\"webapi\":" + std::to_string(v.checkpoint.webapi_port) +
         ",\"remote_desktop\":" + std::to_string(v.checkpoint.remote_desktop_port) + "}";
  out += ",\"log_files\":" + json_strings(v.log_files) + "}\n";
  fputs(out.c_str(), stdout);
}

}  // namespace

bool wants_job_status(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--status")) return true;
  }
  return false;
}

int run_job_status(int argc, const char* const* argv, const MAKE_CONTROLLER& make_controller) {
  bool json = false;
  const char* slot = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--status")) continue;
    if (!strcmp(argv[i], "--json")) {
      json = true;
    } else if (argv[i][0] != '-' && !slot) {
      // Only the first argument without a dash is the slot: "--status a b" prints the usage and
      // returns 2, as an unknown option does.
      slot = argv[i];
    } else {
      fputs(kStatusUsage, stderr);
      return 2;
    }
  }
  // Entering the slot changes nothing in it; every record is then read by
  // the name the job gives it.
  if (slot && chdir(slot) != 0) {
    fprintf(stderr, "guestkeeper --status: cannot enter %s: %s\n", slot, strerror(errno));
    return 2;
  }
  JOB_VIEW view;
  char dir[4096];
  // Asked after chdir, so a relative SLOT is shown as a full path; "." stands in when getcwd
  // fails, for instance on a path too long for the buffer.
  view.slot = getcwd(dir, sizeof dir) ? dir : ".";
  gather(view, make_controller);
  if (json) {
    print_json(view);
  } else {
    print_text(view);
  }
  // A decided end or a log file alone does not count as a job's records: a slot with only
  // stderr.txt is printed, yet the result is 1.
  const bool any = view.guestkeeper_pid || view.has_record || view.end.how != "none" || view.has_checkpoint;
  return any ? 0 : 1;
}
