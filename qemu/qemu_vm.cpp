// The QEMU controller's construction, detection, its files and the record of
// its QEMU process, and what it reads of QEMU's log and the guest's console.
#include "qemu/qemu_vm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "driver/wrapper_log.h"
#include "qemu/accelerator.h"
#include "qemu/disk_images.h"
#include "support/base.h"
#include "support/file_helpers.h"

namespace qemu {

namespace {

const double kVersionTimeLimit = 30;  // seconds for "--version"
// The guest console kept for the guest-memory detector.
const size_t kRecentConsoleBytes = 8192;
const char kPidFile[] = "qemu.pid";
const char kQemuLog[] = "qemu.log";
const char kMachineRecord[] = "machine.txt";
// Seconds a QEMU found without its record has to answer on its monitor.
const double kFindTimeout = 5;

// The guest writes the console: its control characters must not reach the
// log as they are (a carriage return or an escape would garble the lines
// around it).
std::string printable(const std::string& line) {
  std::string text = line;
  for (char& c : text) {
    // The cast matters where char is signed: bytes of 0x80 and above would compare as negative and
    // turn into '?', whereas now UTF-8 text passes unchanged. A tab counts as a control character
    // and is replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

std::string qemu_version_number(const std::string& version_output) {
  const std::string marker = "version ";
  size_t at = version_output.find(marker);
  if (at == std::string::npos) return "";
  // For "QEMU emulator version 8.2.2 (Debian" `at` now stands on the 8, and the loop below stops
  // at the space, which gives "8.2.2".
  at += marker.size();
  size_t end = at;
  while (end < version_output.size() &&
         (isdigit(static_cast<unsigned char>(version_output[end])) || version_output[end] == '.')) {
    ++end;
  }
  // "version unknown" leaves end == at, and that test comes first so that version_output[at] is
  // not looked at when the text ends right after the marker. A number that begins with a dot is
  // refused as well.
  if (end == at || !isdigit(static_cast<unsigned char>(version_output[at]))) return "";
  return version_output.substr(at, end - at);
}

std::string vm_state_of_run_state(const std::string& run_state) {
  if (run_state == "running") return "running";
  // prelaunch: started with -S and not yet continued.
  if (run_state == "paused" || run_state == "prelaunch" || run_state == "suspended") return "paused";
  if (run_state == "inmigrate" || run_state == "restore-vm") return "restoring";
  if (run_state == "save-vm" || run_state == "finish-migrate" || run_state == "postmigrate") return "saving";
  if (run_state == "shutdown") return "poweroff";
  // guest-panicked, internal-error, io-error, watchdog, colo, debug: the
  // guest cannot go on by itself.
  return "aborted";
}

std::vector<CHECKPOINT_RECORD> parse_checkpoint_records(const std::string& text) {
  std::vector<CHECKPOINT_RECORD> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    CHECKPOINT_RECORD record;
    std::string kind, rest;
    // A record is exactly two words: the read of `rest` succeeds on "snap1 disk extra", and the
    // line is skipped.
    if (!(words >> record.name >> kind) || (words >> rest)) continue;
    if (kind != "memory" && kind != "disk") continue;
    record.memory = kind == "memory";
    records.push_back(record);
  }
  return records;
}

// The inverse of parse_checkpoint_records, provided names hold no white space: "my snap" would be
// written as a line of three words and skipped when read back.
std::string checkpoint_records_text(const std::vector<CHECKPOINT_RECORD>& records) {
  std::string text;
  for (const CHECKPOINT_RECORD& r : records) text += r.name + (r.memory ? " memory\n" : " disk\n");
  return text;
}

QEMU_VM::QEMU_VM() = default;
QEMU_VM::~QEMU_VM() = default;

// An empty name gives the folder with a trailing slash, which build_vm and remove_vm strip. The
// const_cast is there because current_directory is not a const method.
std::string QEMU_VM::vm_file(const std::string& name) const {
  std::string dir;
  const_cast<QEMU_VM*>(this)->current_directory(dir);
  return dir + "/" + machine_name + "/" + name;
}

int QEMU_VM::setup_environment() {
  qemu_program_ = qemu_program();
  if (qemu_program_.empty()) {
    wrapper_log("%s", QEMU_NOT_INSTALLED);
    return ERR_NOT_FOUND;
  }
  std::string messages;
  if (run_tool({"qemu-img", "--version"}, messages, kVersionTimeLimit) != 0) {
    wrapper_log("%s", QEMU_IMG_NOT_INSTALLED);
    return ERR_NOT_FOUND;
  }
  messages.clear();
  const int result = run_tool({qemu_program_, "--version"}, messages, kVersionTimeLimit);
  const std::string version = qemu_version_number(messages);
  if (result != 0 || version.empty()) {
    wrapper_log("qemu-system-x86_64 --version printed no version: %s",
                printable(first_line(messages)).c_str());
    return result ? result : ERR_NOT_FOUND;
  }
  version_text_ = "QEMU (version " + version + ")";
  std::string slot;
  current_directory(slot);
  accelerator_ = probe_accelerator(qemu_program_, slot + "/qemu_accelerator.txt", slot + "/qemu_probe");
  if (accelerator_ == "kvm") {
    wrapper_log("Detected: KVM (the guest runs under the processor's hardware virtualisation)");
  } else {
    wrapper_log(
        "NOTE: KVM cannot be used on this host: the guest runs under QEMU's software emulation, much "
        "slower.");
  }
  return 0;
}

std::string QEMU_VM::hypervisor_version_text() const { return version_text_; }

RESULT_MEANING QEMU_VM::result_meaning(int result) const {
  return result == ERR_QMP ? RESULT_MEANING::refused : RESULT_MEANING::other;
}

// build_vm writes machine.txt as its last step, so a folder left by a build that failed midway
// does not count as a VM.
int QEMU_VM::check_registered() { return file_exists(vm_file(kMachineRecord).c_str()) ? 0 : ERR_NOT_FOUND; }

// QEMU keeps no registry apart from the VM folder: a VM is there or it is
// not, and check_registered has said which.
bool QEMU_VM::machine_file_exists() { return false; }

int QEMU_VM::attach_existing_vm() { return check_registered(); }

int QEMU_VM::make_vm_folder_private() {
  std::string folder = vm_file("");
  folder.pop_back();
  if (!is_directory(folder.c_str())) {
    if (int r = make_directory(folder.c_str())) return r;
  }
  return chmod(folder.c_str(), 0700) == 0 ? 0 : ERR_MKDIR;
}

void QEMU_VM::follow_qemu_process() {
  vm_process_id = process_.id().pid;
  vm_process_start = process_.id().start;
}

int QEMU_VM::record_qemu_process() { return write_process_record(vm_file(kPidFile), process_.id()); }

void QEMU_VM::forget_qemu_process() {
  (void)delete_file(vm_file(kPidFile).c_str());
  monitor_.close_connection();
}

int QEMU_VM::read_vm_pid() {
  // The QEMU this run started or took over is known better than its record.
  if (process_.id().pid != 0) return 0;
  PROCESS_ID who;
  if (read_process_record(vm_file(kPidFile), who) != 0) return find_qemu_on_monitor();
  process_.adopt(who);
  follow_qemu_process();
  return 0;
}

// The record is gone (a full disk as QEMU started, say) while QEMU may
// still run: only the QEMU of this VM and this account on the VM folder's
// monitor is taken, and every later signal is checked against the start
// time read now.
int QEMU_VM::find_qemu_on_monitor() {
  PROCESS_ID who;
  if (int r = find_process_on_monitor(vm_file("qmp.sock"), machine_name, kFindTimeout, who)) return r;
  process_.adopt(who);
  follow_qemu_process();
  wrapper_log(
      "NOTE: QEMU's process record was missing: the QEMU answering on the VM's monitor (PID = '%d') is the VM's.",
      static_cast<int>(who.pid));
  if (int r = record_qemu_process()) {
    wrapper_log("ERROR: the record of QEMU's process cannot be written (%s).", error_text(r));
  }
  return 0;
}

void QEMU_VM::note_qemu_ended() {
  relay_console();
  if (serial_) {
    note_dropped_console(serial_->finish(
        [](const std::string& line) { wrapper_log("Guest Log: %s", printable(line).c_str()); }));
  }
  log_qemu_messages();
  process_.release_cpu_cap();
  forget_qemu_process();
}

void QEMU_VM::relay_console() {
  if (!serial_) skip_written_guest_log();
  note_dropped_console(serial_->relay([this](const std::string& line) {
    const std::string text = printable(line);
    wrapper_log("Guest Log: %s", text.c_str());
    recent_console_ += text + "\n";
    if (recent_console_.size() > kRecentConsoleBytes) {
      recent_console_.erase(0, recent_console_.size() - kRecentConsoleBytes);
    }
  }));
}

void QEMU_VM::note_dropped_console(size_t lines) {
  if (lines == 0) return;
  wrapper_log("NOTE: %zu lines of the guest's console were dropped: it wrote more than %zu bytes in a pass.",
              lines, SERIAL_RELAY_BYTES_PER_CALL);
}

void QEMU_VM::relay_guest_log() { relay_console(); }

// The console an earlier run left (an earlier boot's, or a taken-over
// QEMU's) goes on from where that run's relay stood, kept in the VM folder:
// what it passed on is not logged again, what it had no time for is.
void QEMU_VM::skip_written_guest_log() {
  serial_.reset(new SERIAL_RELAY(vm_file("serial.txt"), vm_file("serial.relayed")));
}

// QEMU's own lines, once, when it has ended or failed to start: they say why.
void QEMU_VM::log_qemu_messages() {
  for (const std::string& line : qemu_messages(vm_file(kQemuLog), VM_LOG_TAIL_BYTES)) {
    wrapper_log("QEMU: %s", printable(line).c_str());
  }
}

// The result is 0 even when the log cannot be read; callers have to look at the text.
int QEMU_VM::tail_vm_log(std::string& text, bool tail, unsigned max_bytes) {
  text.clear();
  (void)read_file_to_string(vm_file(kQemuLog).c_str(), text, max_bytes, tail);
  return 0;
}

// Searches the text already in vm_log_tail and does not read the log itself. The second phrase is
// the system's wording for ENOMEM.
bool QEMU_VM::log_shows_host_out_of_memory() {
  return contains(vm_log_tail, "cannot set up guest memory") ||
         contains(vm_log_tail, "Cannot allocate memory");
}

// Sees only what relay_console has kept, so the marker is found until kRecentConsoleBytes of later
// output push it out.
bool QEMU_VM::log_shows_guest_out_of_memory() { return contains(recent_console_, "EXIT_OUT_OF_MEMORY"); }

void QEMU_VM::report_hypervisor_status() {
  wrapper_log("Status Report: QEMU %s, accelerator %s, process %d%s", version_text_.c_str(),
              accelerator_.c_str(), static_cast<int>(vm_process_id),
              vm_process_known() ? " running" : " not running");
}

const char* QEMU_VM::hypervisor_option_name() const { return "qemu"; }

void QEMU_VM::read_status_view(VM_STATUS_VIEW& view) {
  view.source = "the VM folder's records";
  view.exists = check_registered() == 0;
  if (read_vm_pid() == 0) {
    view.vm_pid = static_cast<int>(vm_process_id);
    view.vm_running = vm_process_known();
  }
  for (const CHECKPOINT_RECORD& r : read_checkpoints()) {
    view.snapshots.push_back(r.name + (r.memory ? " (memory and disks)" : " (disks only)"));
  }
  for (const char* log : {kQemuLog, "serial.txt"}) {
    if (file_exists(vm_file(log).c_str())) view.log_files.push_back(vm_file(log));
  }
}

void QEMU_VM::log_kept_vm() {
  const std::string folder = vm_file("");
  wrapper_log(
      "  Look inside: the VM folder %s (qemu.log, serial.txt, checkpoints.txt; qemu-img snapshot -l %sdisk.qcow2)",
      folder.c_str(), folder.c_str());
  if (read_vm_pid() == 0 && vm_process_known()) {
    wrapper_log("  QEMU still runs (process %d): its monitor %sqmp-events.sock answers query-status",
                static_cast<int>(vm_process_id), folder.c_str());
  }
  wrapper_log("  Remove it: rm -r %s (its slot watch then ends QEMU within a minute)", folder.c_str());
}

}  // namespace qemu
