#include "testbed/vboxmanage/qemu_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/base.h"
#include "testbed/qmp/qmp_client.h"
#include "testbed/vboxmanage/store.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {

namespace {

const double kMonitorTimeout = 30;  // seconds for QEMU to answer a command
const double kSaveTimeout = 120;    // seconds for QEMU to write its state

volatile sig_atomic_t g_power_off = 0;
volatile sig_atomic_t g_save = 0;
volatile sig_atomic_t g_continue = 0;

void on_power_off(int) { g_power_off = 1; }
void on_save(int) { g_save = 1; }
void on_continue(int) { g_continue = 1; }

std::string folder_file(const MACHINE& m, const std::string& name) {
  return qemu_folder(m) + "/" + name;
}

std::string disk_copy(const MACHINE& m, const ATTACHMENT& a) {
  return folder_file(m, "disk-" + a.medium_uuid + ".qcow2");
}

std::string drive_id(const ATTACHMENT& a, size_t index) {
  return (a.type == "hdd" ? "disk" : a.type == "fdd" ? "floppy" : "dvd") + std::to_string(index);
}

// Runs a program to its end; its standard error (and output) in `messages`.
int run_tool(const std::vector<std::string>& argv, std::string& messages) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ERR_PIPE;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return ERR_FORK;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) messages.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_EXEC;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

// The processor offers hardware virtualisation (vmx or svm in its flags).
bool cpu_has_virtualisation() {
  std::string info;
  if (!read_text_file("/proc/cpuinfo", info)) return false;
  size_t flags = info.find("\nflags");
  std::string line =
      flags == std::string::npos ? "" : info.substr(flags, info.find('\n', flags + 1) - flags);
  return line.find(" vmx") != std::string::npos || line.find(" svm") != std::string::npos;
}

// Hardware virtualisation only when a guest really runs under it. On some
// hosts /dev/kvm opens and QEMU starts, but without the processor's
// extensions (a KVM that emulates them) a guest fails in its boot loader, or
// the virtual CPU never executes. So: the processor's flags first, then a
// boot sector that reads the disk through the BIOS, takes timer interrupts
// and writes "K" to the serial port. The answer is kept in the home folder.
std::string probe_accelerator(const std::string& home, const std::string& qemu) {
  std::string cached;
  std::string cache = home + "/standin-qemu-accel.txt";
  if (read_text_file(cache, cached) && (cached == "kvm" || cached == "tcg")) return cached;
  std::string answer = "tcg";
  int kvm = cpu_has_virtualisation() ? open("/dev/kvm", O_RDWR | O_CLOEXEC) : -1;
  if (kvm >= 0) {
    close(kvm);
    std::string dir = home + "/standin-qemu-probe";
    make_dirs(dir);
    // xor ax,ax; mov es,ax; mov bx,0x7e00; mov ax,0x0201; mov cx,2; mov dx,0x80;
    // int 0x13; sti; mov cx,20; l: hlt; loop l; mov dx,0x3f8; mov al,'K';
    // out dx,al; cli; hlt; jmp $
    const unsigned char code[] = {0x31, 0xC0, 0x8E, 0xC0, 0xBB, 0x00, 0x7E, 0xB8, 0x01,
                                  0x02, 0xB9, 0x02, 0x00, 0xBA, 0x80, 0x00, 0xCD, 0x13,
                                  0xFB, 0xB9, 0x14, 0x00, 0xF4, 0xE2, 0xFD, 0xBA, 0xF8,
                                  0x03, 0xB0, 'K',  0xEE, 0xFA, 0xF4, 0xEB, 0xFE};
    std::string sector(512 * 16, '\0');
    memcpy(&sector[0], code, sizeof code);
    sector[510] = '\x55';
    sector[511] = '\xAA';
    write_file_atomic(dir + "/boot.img", sector);
    unlink((dir + "/serial.txt").c_str());
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
      execl(qemu.c_str(), qemu.c_str(), "-accel", "kvm", "-nodefaults", "-display", "none", "-m",
            "16", "-drive", ("file=" + dir + "/boot.img,format=raw,if=ide").c_str(), "-serial",
            ("file:" + dir + "/serial.txt").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    double deadline = monotonic_now() + 10;
    std::string serial;
    while (pid > 0 && monotonic_now() < deadline) {
      if (read_text_file(dir + "/serial.txt", serial) && serial.find('K') != std::string::npos) {
        answer = "kvm";
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      sleep_for(0.05);
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    remove_tree(dir);
  }
  write_file_atomic(cache, answer);
  return answer;
}

// host_ip is always 127.0.0.1: a guest's server is reachable from this host
// only, whatever the rule asks for.
std::string forwards(const MACHINE& m) {
  std::string text;
  for (const auto& rule : m.port_rules) {
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
      size_t comma = rule.find(',', start);
      f.push_back(rule.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (f.size() != 6) continue;
    text += ",hostfwd=" + f[1] + ":127.0.0.1:" + f[3] + "-" + f[4] + ":" + f[5];
  }
  return text;
}

std::string boot_order(const MACHINE& m) {
  std::string order;
  for (int slot = 1; slot <= 4; ++slot) {
    std::string device = setting(m, "boot" + std::to_string(slot));
    char letter = device == "disk" ? 'c' : device == "dvd" ? 'd' : device == "floppy" ? 'a' : 0;
    if (letter && order.find(letter) == std::string::npos) order += letter;
  }
  return order.empty() ? "c" : order;
}

const CONTROLLER* controller_of(const MACHINE& m, const std::string& name) {
  for (const auto& c : m.controllers)
    if (c.name == name) return &c;
  return nullptr;
}

// The drive options of every attached medium. Hard disks run on their
// qcow2 copy; a SATA controller is an AHCI device, the rest sits on IDE.
void add_drives(const MACHINE& m, std::vector<std::string>& args) {
  std::vector<std::string> ahci;
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const ATTACHMENT& a = m.attachments[i];
    if (a.path.empty()) continue;
    std::string id = drive_id(a, i);
    if (a.type == "fdd") {
      // The host reads and writes the floppy image while the guest runs: every
      // guest write goes to the file at once, and QEMU takes no lock on it.
      args.insert(
          args.end(),
          {"-drive", "file=" + a.path +
                         ",format=raw,if=floppy,cache=writethrough,file.locking=off,id=" + id});
      continue;
    }
    std::string media = a.type == "hdd" ? "file=" + disk_copy(m, a) + ",format=qcow2"
                                        : "file=" + a.path + ",format=raw,media=cdrom,readonly=on";
    const CONTROLLER* c = controller_of(m, a.controller);
    bool sata = c && lower(c->bus) == "sata";
    if (!sata) {
      args.insert(args.end(), {"-drive", media + ",if=ide,index=" +
                                             std::to_string(a.port * 2 + a.device) + ",id=" + id});
      continue;
    }
    std::string bus = "ahci-" + std::to_string(c - m.controllers.data());
    bool known = false;
    for (const auto& b : ahci) known = known || b == bus;
    if (!known) {
      ahci.push_back(bus);
      args.insert(args.end(), {"-device", "ahci,id=" + bus});
    }
    args.insert(args.end(), {"-drive", media + ",if=none,id=" + id, "-device",
                             std::string(a.type == "hdd" ? "ide-hd" : "ide-cd") + ",bus=" + bus +
                                 "." + std::to_string(a.port) + ",drive=" + id});
  }
}

std::vector<std::string> qemu_arguments(const MACHINE& m, const std::string& qemu,
                                        const std::string& accel) {
  std::vector<std::string> args = {qemu,
                                   "-name",
                                   m.name,
                                   "-accel",
                                   accel,
                                   "-nodefaults",
                                   "-no-user-config",
                                   "-display",
                                   "none",
                                   "-machine",
                                   "pc",
                                   "-m",
                                   setting(m, "memory"),
                                   "-smp",
                                   setting(m, "cpus"),
                                   "-boot",
                                   "order=" + boot_order(m),
                                   "-S",
                                   "-qmp",
                                   "unix:qmp-events.sock,server=on,wait=off",
                                   "-qmp",
                                   "unix:qmp.sock,server=on,wait=off",
                                   "-chardev",
                                   "file,id=serial0,path=serial.txt",
                                   "-serial",
                                   "chardev:serial0"};
  add_drives(m, args);
  for (size_t i = 0; i < m.folders.size(); ++i) {
    const SHARED_FOLDER& f = m.folders[i];
    std::string id = "fsdev" + std::to_string(i);
    args.insert(args.end(), {"-fsdev",
                             "local,id=" + id + ",path=" + f.host_path +
                                 ",security_model=passthrough" + (f.readonly ? ",readonly=on" : ""),
                             "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + f.name});
  }
  std::string nic = setting(m, "nic1");
  if (nic != "none" && nic != "null" && !nic.empty())
    args.insert(args.end(),
                {"-netdev", "user,id=net0" + forwards(m), "-device", "e1000,netdev=net0,id=nic0"});
  if (!m.state_file.empty()) args.insert(args.end(), {"-incoming", "defer"});
  if (!m.load_snapshot.empty()) args.insert(args.end(), {"-loadvm", m.load_snapshot});
  return args;
}

// Makes the qcow2 copy of each hard disk that has none yet.
int prepare_disks(const MACHINE& m, std::string& note) {
  for (const auto& a : m.attachments) {
    if (a.type != "hdd" || a.path.empty() || file_exists(disk_copy(m, a))) continue;
    std::string format = disk_image_format(a.path);
    if (format.empty()) format = "raw";
    std::string messages;
    std::string partial = disk_copy(m, a) + ".part";
    if (int r = run_tool({"qemu-img", "convert", "-f", format, "-O", "qcow2", a.path, partial},
                         messages)) {
      note = "qemu-img cannot copy '" + a.path + "': " + first_line(messages);
      unlink(partial.c_str());
      return r;
    }
    if (rename(partial.c_str(), disk_copy(m, a).c_str()) != 0) return ERR_RENAME;
  }
  return 0;
}

// Writes a cgroup control file in place (cgroupfs takes no rename).
bool write_control(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return written;
}

// Puts the QEMU process in a cgroup v2 group with cpu.max set to the cap;
// "" when done, else why not.
std::string apply_cpu_cap(long qemu_pid, long cap, const std::string& group) {
  std::string controllers;
  if (!read_text_file("/sys/fs/cgroup/cgroup.controllers", controllers) ||
      controllers.find("cpu") == std::string::npos)
    return "no cgroup v2 cpu controller on this host";
  if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return "cannot create " + group;
  std::string quota = cap >= 100 ? "max 100000" : std::to_string(cap * 1000) + " 100000";
  if (!write_control(group + "/cpu.max", quota)) return "cpu.max cannot be written";
  if (!write_control(group + "/cgroup.procs", std::to_string(qemu_pid)))
    return "the QEMU process cannot join " + group;
  return "";
}

class QEMU_VM {
 public:
  QEMU_VM(const std::string& home, MACHINE& machine, const FAULTS& faults, int report_fd)
      : home_(home), machine_(machine), faults_(faults), report_fd_(report_fd) {}
  int run();

 private:
  void log(const std::string& text) { vm_log_line(machine_, text); }
  void log_qemu_messages();
  int start_qemu(std::string& note);
  int bring_up(std::string& note);
  int restore_state_file(std::string& note);
  bool store(const std::string& state, bool process_ends);
  void relay_serial();
  void read_events();
  void reload_settings();
  void apply_link();
  void apply_cap();
  void save();
  void continue_saved();
  [[noreturn]] void end(const std::string& state);
  [[noreturn]] void power_off();
  bool qemu_exited();

  std::string home_;
  MACHINE& machine_;
  FAULTS faults_;
  int report_fd_;
  pid_t qemu_ = -1;
  std::string command_line_, accel_;
  qmp::QMP_CLIENT monitor_;
  int serial_fd_ = -1;
  std::string serial_line_;
  bool guest_shutdown_ = false;
  bool saved_in_process_ = false;
  bool cable_ = true;
  long cap_ = 100;
  double last_reload_ = 0;
};

int QEMU_VM::start_qemu(std::string& note) {
  std::string qemu = qemu_program();
  if (qemu.empty()) {
    note = "qemu-system-x86_64 is not installed: a VM booting a disk image cannot run";
    return ERR_EXEC;
  }
  make_dirs(qemu_folder(machine_));
  if (int r = prepare_disks(machine_, note)) return r;
  std::string accel = probe_accelerator(home_, qemu);
  std::vector<std::string> argv = qemu_arguments(machine_, qemu, accel);
  unlink(folder_file(machine_, "serial.txt").c_str());
  std::string folder = qemu_folder(machine_);
  qemu_ = fork();
  if (qemu_ < 0) return ERR_FORK;
  if (qemu_ == 0) {
    // QEMU must not outlive the process that watches it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(folder.c_str()) != 0) _exit(126);
    int log_fd = open("qemu.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd >= 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  command_line_ = qemu;
  for (size_t i = 1; i < argv.size(); ++i) command_line_ += " " + quote_arg(argv[i]);
  accel_ = accel;
  return 0;
}

void QEMU_VM::log_qemu_messages() {
  std::string text;
  read_text_file(folder_file(machine_, "qemu.log"), text);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) log("QEMU: " + text.substr(start, end - start));
    start = end + 1;
  }
  unlink(folder_file(machine_, "qemu.log").c_str());
}

int QEMU_VM::restore_state_file(std::string& note) {
  std::string reply;
  std::string uri = "exec:cat " + quote_arg(folder_file(machine_, "state.bin"));
  if (int r = monitor_.execute("migrate-incoming", "{\"uri\":" + qmp::json_quote(uri) + "}", reply,
                               kMonitorTimeout)) {
    note = "cannot load the saved state: " + monitor_.error_text();
    return r;
  }
  double deadline = monotonic_now() + kSaveTimeout;
  while (monotonic_now() < deadline) {
    std::string status, value;
    if (monitor_.execute("query-migrate", "", reply, kMonitorTimeout) == 0 &&
        qmp::json_member(reply, "status", status) && qmp::json_string(status, value)) {
      if (value == "completed") return 0;
      if (value == "failed") break;
    }
    sleep_for(0.1);
  }
  note = "the saved state did not load";
  return ERR_READ;
}

int QEMU_VM::bring_up(std::string& note) {
  std::string folder = qemu_folder(machine_);
  if (int r = monitor_.open(folder + "/qmp-events.sock", kMonitorTimeout)) {
    note = "QEMU did not come up: " + std::string(error_text(r));
    return r;
  }
  std::string reply;
  cable_ = setting(machine_, "cableconnected1") != "off";
  if (!cable_) apply_link();
  if (!machine_.state_file.empty()) {
    if (int r = restore_state_file(note)) return r;
    log("Console: Machine state changed to 'Restoring'");
  }
  if (int r = monitor_.execute("cont", "", reply, kMonitorTimeout)) {
    note = "QEMU does not run the guest: " + monitor_.error_text();
    return r;
  }
  return 0;
}

bool QEMU_VM::store(const std::string& state, bool process_ends) {
  STATE_LOCK lock(home_);
  lock.acquire();
  MACHINE fresh;
  if (!load_machine(machine_.file, fresh)) return false;
  set_state(home_, fresh, state);
  fresh.backend = "qemu";
  if (state == "running" && !process_ends) {
    fresh.pid = getpid();
    fresh.pid_start = process_start_ticks(fresh.pid);
    fresh.qemu_pid = qemu_;
    fresh.qemu_pid_start = process_start_ticks(qemu_);
    fresh.started = machine_.started;
    fresh.saved_after_snapshot.clear();
  }
  if (state == "saved") fresh.saved_after_snapshot = fresh.fresh_snapshot;
  if (process_ends) {
    fresh.pid = 0;
    fresh.pid_start = 0;
    fresh.qemu_pid = 0;
    fresh.qemu_pid_start = 0;
    if (state != "saved") fresh.fresh_snapshot.clear();
  }
  fresh.state_file = machine_.state_file;
  fresh.load_snapshot.clear();
  bool saved = save_machine(fresh);
  fresh.started = machine_.started;
  machine_ = fresh;
  return saved;
}

void QEMU_VM::relay_serial() {
  if (serial_fd_ < 0)
    serial_fd_ = open(folder_file(machine_, "serial.txt").c_str(), O_RDONLY | O_CLOEXEC);
  if (serial_fd_ < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(serial_fd_, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!serial_line_.empty()) log(guest_log_prefix(faults_) + serial_line_);
        serial_line_.clear();
      } else if (c != '\r' && serial_line_.size() < 4096) {
        serial_line_ += c;
      }
    }
  }
}

void QEMU_VM::read_events() {
  std::string event, name, data, guest;
  while (monitor_.next_event(event, 0) == 0) {
    std::string value;
    if (!qmp::json_member(event, "event", name) || !qmp::json_string(name, value)) continue;
    if (value == "SHUTDOWN" && qmp::json_member(event, "data", data) &&
        qmp::json_member(data, "guest", guest))
      guest_shutdown_ = guest == "true";
  }
}

void QEMU_VM::apply_link() {
  std::string reply;
  if (setting(machine_, "nic1") == "none" || setting(machine_, "nic1") == "null") return;
  if (monitor_.execute(
          "set_link", std::string("{\"name\":\"nic0\",\"up\":") + (cable_ ? "true" : "false") + "}",
          reply, kMonitorTimeout) != 0)
    log("QEMU: the link state cannot be set: " + monitor_.error_text());
  else
    log(std::string("Console: network cable ") + (cable_ ? "connected" : "disconnected"));
}

void QEMU_VM::apply_cap() {
  std::string group = "/sys/fs/cgroup/standin-qemu-" + std::to_string(qemu_);
  std::string why = apply_cpu_cap(qemu_, cap_, group);
  if (why.empty())
    log("CPU execution cap " + std::to_string(cap_) + "% set as cpu.max of " + group);
  else
    log("CPU execution cap " + std::to_string(cap_) + "% recorded, not enforced: " + why);
}

void QEMU_VM::reload_settings() {
  if (!file_exists(machine_.file)) {
    // Unregistered and deleted under the running VM: nobody is left to stop it.
    kill(qemu_, SIGKILL);
    waitpid(qemu_, nullptr, 0);
    exit(0);
  }
  MACHINE fresh;
  if (!load_machine(machine_.file, fresh)) return;
  bool cable = setting(fresh, "cableconnected1") != "off";
  long cap = 100;
  parse_long(setting(fresh, "cpuexecutioncap"), cap);
  double started = machine_.started;
  machine_ = fresh;
  machine_.started = started;
  if (cable != cable_) {
    cable_ = cable;
    apply_link();
  }
  if (cap != cap_) {
    cap_ = cap;
    apply_cap();
  }
}

bool QEMU_VM::qemu_exited() {
  int status = 0;
  pid_t r = waitpid(qemu_, &status, WNOHANG);
  return r == qemu_ || (r < 0 && errno == ECHILD);
}

void QEMU_VM::end(const std::string& state) {
  relay_serial();
  if (!serial_line_.empty()) log(guest_log_prefix(faults_) + serial_line_);
  log_qemu_messages();
  rmdir(("/sys/fs/cgroup/standin-qemu-" + std::to_string(qemu_)).c_str());
  store(state, true);
  log("Console: Machine state changed to '" +
      std::string(state == "saved"     ? "Saved"
                  : state == "aborted" ? "Aborted"
                                       : "PoweredOff") +
      "'");
  exit(0);
}

void QEMU_VM::power_off() {
  std::string reply;
  monitor_.execute("quit", "", reply, 5);
  double deadline = monotonic_now() + 10;
  while (!qemu_exited()) {
    if (monotonic_now() > deadline) {
      kill(qemu_, SIGKILL);
      waitpid(qemu_, nullptr, 0);
      break;
    }
    sleep_for(0.01);
  }
  machine_.state_file.clear();
  end("poweroff");
}

// The state goes to a file when QEMU allows it; otherwise the stopped QEMU
// process is the saved state.
void QEMU_VM::save() {
  std::string reply;
  monitor_.execute("stop", "", reply, kMonitorTimeout);
  std::string partial = folder_file(machine_, "state.bin.part");
  std::string uri = "exec:cat > " + quote_arg(partial);
  std::string why;
  if (monitor_.execute("migrate", "{\"uri\":" + qmp::json_quote(uri) + "}", reply,
                       kMonitorTimeout) == 0) {
    double deadline = monotonic_now() + kSaveTimeout;
    std::string value = "active";
    while (monotonic_now() < deadline && value != "completed" && value != "failed") {
      std::string status;
      sleep_for(0.05);
      if (monitor_.execute("query-migrate", "", reply, kMonitorTimeout) == 0 &&
          qmp::json_member(reply, "status", status))
        qmp::json_string(status, value);
    }
    if (value == "completed" &&
        rename(partial.c_str(), folder_file(machine_, "state.bin").c_str()) == 0) {
      log("Saved state: the guest's state was written to " + folder_file(machine_, "state.bin"));
      monitor_.execute("quit", "", reply, 5);
      while (!qemu_exited()) sleep_for(0.01);
      machine_.state_file = "state.bin";
      end("saved");
    }
    why = "the state file was not completed (" + value + ")";
  } else {
    why = monitor_.error_text();
  }
  unlink(partial.c_str());
  log("Saved state: QEMU cannot write the state to a file (" + why +
      "); the stopped QEMU process holds it");
  saved_in_process_ = true;
  store("saved", false);
  log("Console: Machine state changed to 'Saved'");
}

void QEMU_VM::continue_saved() {
  std::string reply;
  if (!saved_in_process_) return;
  saved_in_process_ = false;
  // As for any start, a fresh VBox.log: its reader sees this run's lines
  // only. Its stamps go on from the same VM process's start.
  rotate_vm_logs(machine_);
  write_vm_log_header(machine_, faults_, qemu_);
  log("QEMU: the saved VM process continues");
  log("Console: Machine state changed to 'Restoring'");
  monitor_.execute("cont", "", reply, kMonitorTimeout);
  store("running", false);
  log("Console: Machine state changed to 'Running'");
}

int QEMU_VM::run() {
  rotate_vm_logs(machine_);
  std::string note;
  int r = start_qemu(note);
  write_vm_log_header(machine_, faults_, r == 0 ? qemu_ : getpid());
  if (r == 0) {
    log("QEMU: " + command_line_);
    log("QEMU: accelerator " + accel_ + (accel_ == "tcg" ? " (software emulation)" : ""));
  }
  if (r == ERR_EXEC) return fail_power_up(home_, machine_, "VERR_NOT_SUPPORTED", report_fd_, note);
  if (r == 0) r = bring_up(note);
  if (r != 0) {
    if (qemu_ > 0) {
      kill(qemu_, SIGKILL);
      waitpid(qemu_, nullptr, 0);
      log_qemu_messages();
    }
    return fail_power_up(home_, machine_, "VERR_GENERAL_FAILURE", report_fd_, note);
  }
  if (!machine_.state_file.empty()) {
    unlink(folder_file(machine_, machine_.state_file).c_str());
    machine_.state_file.clear();
  }
  if (!store("running", false)) {
    report_power_up(report_fd_, "FAIL VERR_INVALID_STATE");
    kill(qemu_, SIGKILL);
    return 1;
  }
  log("Console: Machine state changed to 'Running'");
  report_power_up(report_fd_, "OK");
  report_fd_ = -1;
  cap_ = 100;
  long cap = 100;
  if (parse_long(setting(machine_, "cpuexecutioncap"), cap) && cap < 100) {
    cap_ = cap;
    apply_cap();
  }
  while (true) {
    if (g_power_off) power_off();
    if (g_save) {
      g_save = 0;
      save();
    }
    if (g_continue) {
      g_continue = 0;
      continue_saved();
    }
    struct pollfd p = {monitor_.fd(), POLLIN, 0};
    poll(&p, 1, 100);
    read_events();
    relay_serial();
    if (qemu_exited()) {
      if (g_power_off) end("poweroff");
      read_events();  // QEMU's last words: a guest's shutdown comes just before its exit
      if (guest_shutdown_)
        log(guest_log_prefix(faults_) + "the guest powered the machine off");
      else
        log("QEMU: the QEMU process ended unexpectedly");
      end(guest_shutdown_ ? "poweroff" : "aborted");
    }
    if (monotonic_now() - last_reload_ >= 0.25) {
      reload_settings();
      last_reload_ = monotonic_now();
    }
  }
}

std::string stripped(std::string text) {
  strip_string(text);
  return text;
}

bool snapshot_capable_disk(const ATTACHMENT& a) { return a.type == "hdd" && !a.path.empty(); }

// The same internal snapshot command on every disk of a live QEMU.
int live_disk_snapshots(const MACHINE& m, const std::string& command, const std::string& name,
                        std::string& note) {
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    if (!snapshot_capable_disk(m.attachments[i])) continue;
    std::string reply;
    std::string args = "{\"device\":" + qmp::json_quote(drive_id(m.attachments[i], i)) +
                       ",\"name\":" + qmp::json_quote(name) + "}";
    if (int r = qemu_monitor(m, command, args, reply)) {
      note = reply;
      return r;
    }
  }
  return 0;
}

// qemu-img snapshot with `flag` (-c, -a, -d) on every disk copy.
int offline_disk_snapshots(const MACHINE& m, const std::string& flag, const std::string& name,
                           std::string& note) {
  for (const auto& a : m.attachments) {
    if (!snapshot_capable_disk(a) || !file_exists(disk_copy(m, a))) continue;
    std::string messages;
    if (int r = run_tool({"qemu-img", "snapshot", flag, name, disk_copy(m, a)}, messages)) {
      note = first_line(messages);
      return r;
    }
  }
  return 0;
}

bool has_disk_copy(const MACHINE& m) {
  for (const auto& a : m.attachments)
    if (snapshot_capable_disk(a) && file_exists(disk_copy(m, a))) return true;
  return false;
}

bool qemu_alive(const MACHINE& m) {
  return m.qemu_pid > 0 && vm_process_alive(m.qemu_pid, m.qemu_pid_start);
}

}  // namespace

std::string disk_image_format(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned char head[512] = {0};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n >= 4 && memcmp(head, "QFI\xfb", 4) == 0) return "qcow2";
  // VDI: the signature 0xbeda107f, little-endian, after the 64-byte banner.
  if (n >= 0x44 && head[0x40] == 0x7f && head[0x41] == 0x10 && head[0x42] == 0xda &&
      head[0x43] == 0xbe)
    return "vdi";
  if (n == 512 && head[510] == 0x55 && head[511] == 0xAA) return "raw";
  return "";
}

bool boots_disk_image(const MACHINE& machine) {
  for (int slot = 1; slot <= 4; ++slot) {
    std::string device = setting(machine, "boot" + std::to_string(slot));
    std::string type = device == "disk"     ? "hdd"
                       : device == "dvd"    ? "dvddrive"
                       : device == "floppy" ? "fdd"
                                            : "";
    for (const auto& a : machine.attachments) {
      if (type.empty() || a.type != type || a.path.empty()) continue;
      std::string text;
      if (read_text_file(a.path, text) && starts_with(text, "#guest-scenario")) return false;
      if (!disk_image_format(a.path).empty()) return true;
    }
  }
  return false;
}

std::string qemu_program() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/qemu-system-x86_64";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

std::string qemu_folder(const MACHINE& machine) { return machine_folder(machine) + "/QEMU"; }

int run_qemu_vm(const std::string& home, MACHINE& machine, const FAULTS& faults, int report_fd) {
  signal(SIGTERM, on_power_off);
  signal(SIGUSR1, on_save);
  signal(SIGUSR2, on_continue);
  QEMU_VM vm(home, machine, faults, report_fd);
  return vm.run();
}

int qemu_monitor(const MACHINE& machine, const std::string& command, const std::string& arguments,
                 std::string& reply) {
  qmp::QMP_CLIENT client;
  if (int r = client.open(qemu_folder(machine) + "/qmp.sock", kMonitorTimeout)) {
    reply = "the QEMU monitor does not answer";
    return r;
  }
  return client.execute(command, arguments, reply, kMonitorTimeout);
}

bool kill_qemu_vm(const MACHINE& machine, double timeout) {
  if (machine.pid > 0 && vm_process_alive(machine.pid, machine.pid_start))
    kill(static_cast<pid_t>(machine.pid), SIGKILL);
  if (qemu_alive(machine)) kill(static_cast<pid_t>(machine.qemu_pid), SIGKILL);
  double deadline = monotonic_now() + timeout;
  while ((machine.pid > 0 && vm_process_alive(machine.pid, machine.pid_start)) ||
         qemu_alive(machine)) {
    if (monotonic_now() > deadline) return false;
    sleep_for(0.01);
  }
  return true;
}

void discard_qemu_state(MACHINE& machine) {
  if (machine.pid > 0) kill_qemu_vm(machine, 30);
  if (!machine.state_file.empty())
    unlink((qemu_folder(machine) + "/" + machine.state_file).c_str());
  machine.state_file.clear();
  machine.pid = 0;
  machine.pid_start = 0;
  machine.qemu_pid = 0;
  machine.qemu_pid_start = 0;
  machine.saved_after_snapshot.clear();
  machine.fresh_snapshot.clear();
}

int qemu_snapshot_take(const MACHINE& machine, SNAPSHOT& snapshot, std::string& note) {
  snapshot.memory = false;
  snapshot.pristine = false;
  if (!qemu_alive(machine)) {
    if (!has_disk_copy(machine)) {
      snapshot.pristine = true;
      note = "Snapshot '" + snapshot.name + "': the job's disk is still untouched";
      return 0;
    }
    note = "Snapshot '" + snapshot.name + "': disk only (the VM is not running)";
    return offline_disk_snapshots(machine, "-c", snapshot.uuid, note);
  }
  std::string reply;
  int r =
      qemu_monitor(machine, "human-monitor-command",
                   "{\"command-line\":" + qmp::json_quote("savevm " + snapshot.uuid) + "}", reply);
  std::string output;
  qmp::json_string(reply, output);
  if (r == 0 && stripped(output).empty()) {
    snapshot.memory = true;
    note = "Snapshot '" + snapshot.name + "': memory and disk";
    return 0;
  }
  std::string why = r == 0 ? stripped(output) : reply;
  note = "Snapshot '" + snapshot.name + "': disk only (QEMU cannot save the memory: " + why + ")";
  return live_disk_snapshots(machine, "blockdev-snapshot-internal-sync", snapshot.uuid, note);
}

int qemu_snapshot_restore(MACHINE& machine, const SNAPSHOT& snapshot, std::string& note) {
  discard_qemu_state(machine);
  if (snapshot.pristine) {
    for (const auto& a : machine.attachments)
      if (snapshot_capable_disk(a)) unlink(disk_copy(machine, a).c_str());
    note = "Snapshot '" + snapshot.name + "' restored: the job's own disk again";
    return 0;
  }
  if (snapshot.memory) {
    machine.load_snapshot = snapshot.uuid;
    note = "Snapshot '" + snapshot.name + "' restored: memory and disk, loaded at the next start";
    return 0;
  }
  note = "Snapshot '" + snapshot.name + "' restored: disk only, the guest boots again";
  return offline_disk_snapshots(machine, "-a", snapshot.uuid, note);
}

int qemu_snapshot_remove(const MACHINE& machine, const SNAPSHOT& snapshot, std::string& note) {
  if (snapshot.pristine) return 0;
  if (!qemu_alive(machine)) return offline_disk_snapshots(machine, "-d", snapshot.uuid, note);
  if (snapshot.memory) {
    std::string reply;
    return qemu_monitor(machine, "human-monitor-command",
                        "{\"command-line\":" + qmp::json_quote("delvm " + snapshot.uuid) + "}",
                        reply);
  }
  return live_disk_snapshots(machine, "blockdev-snapshot-delete-internal-sync", snapshot.uuid,
                             note);
}

}  // namespace vbsim
