#include "tests/testbed/standin_helpers.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace standin_test {

STANDIN::STANDIN() : dir_("standin") {
  home_ = dir_.file("vbox-home");
  slot_ = dir_.file("slot");
  gk_test::make_dirs(home_);
  gk_test::make_dirs(slot_ + "/shared");
}

// The kernel separates arguments with NUL bytes; as blanks, an option and its value can be found
// by one substring search.
static std::string read_cmdline(const std::string& pid) {
  std::string text = gk_test::read_file("/proc/" + pid + "/cmdline");
  for (auto& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The body runs before dir_ is destroyed, so the home still exists for the kill command.
STANDIN::~STANDIN() {
  vbm({"standin-killvms"});
  // And any left unregistered: only those whose machine files lie in this
  // test's folder.
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (struct dirent* entry = readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_cmdline(pid);
    // The closing "/" keeps a folder whose name merely starts with this one's from matching.
    if (cmdline.find("--standin-vm-process " + dir_.path() + "/") != std::string::npos) {
      kill(static_cast<pid_t>(atol(pid.c_str())), SIGKILL);
    }
  }
  closedir(proc);
}

static std::vector<std::string> environment(const STANDIN& s) {
  const char* path = getenv("PATH");
  return {"VBOX_USER_HOME=" + s.home(),
          "PATH=" + gk_test::testbed_bin_dir() + ":" + (path ? path : "/usr/bin:/bin")};
}

// Standard error is appended after standard output, so the two are not interleaved in the order
// they were written.
gk_test::RunResult STANDIN::vbm(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {gk_test::testbed_bin_dir() + "/VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  gk_test::RunResult r = gk_test::run_program(argv, slot_, environment(*this));
  r.out += r.err;
  return r;
}

// The "2>&1" lands at the end of the line, so in a compound line it redirects the last command
// alone.
gk_test::RunResult STANDIN::shell(const std::string& arguments) const {
  gk_test::RunResult r =
      gk_test::run_program({"sh", "-c", "VBoxManage -q " + arguments + " 2>&1"}, slot_, environment(*this));
  return r;
}

std::map<std::string, std::string> STANDIN::info(const std::string& vm) const {
  std::map<std::string, std::string> values;
  gk_test::RunResult r = vbm({"showvminfo", vm, "--machinereadable"});
  if (r.exit_status != 0) return values;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find("=");
    // A quoted key may itself hold "=", so its end is the first quote followed by "=". The key
    // keeps its quotes: "a=b"="c" gives the key "a=b" with quotes and the value c.
    if (line.empty() || line[0] == '"') eq = line.find("\"=");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, line[0] == '"' ? eq + 1 : eq);
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    values[key] = value;
  }
  return values;
}

// A missing VM or key reads as an empty string, which atof turns into 0.
double STANDIN::guest_seconds(const std::string& vm) const { return atof(info(vm)["GuestSeconds"].c_str()); }

void STANDIN::write_faults(const std::string& text) const {
  gk_test::write_file(home_ + "/standin-faults.txt", text);
}

std::vector<std::string> STANDIN::command_log() const {
  std::vector<std::string> lines;
  std::istringstream text(gk_test::read_file(home_ + "/standin-commands.log"));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

// Exit statuses are dropped here, so a failed step shows up later in the test. The controller must
// exist before the disk is attached to it.
void STANDIN::make_vm(const std::string& vm, const std::string& scenario) const {
  std::string disk = slot_file(vm + ".vdi");
  gk_test::write_file(disk, "#guest-scenario\n" + scenario);
  vbm({"createvm", "--name", vm, "--basefolder", slot_, "--ostype", "Linux26", "--register"});
  vbm({"modifyvm", vm, "--boot1", "disk"});
  vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"});
  vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
       "hdd", "--medium", disk});
  vbm({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot_ + "/shared"});
}

std::string STANDIN::vm_log(const std::string& vm) const {
  return gk_test::read_file(slot_ + "/" + vm + "/Logs/VBox.log");
}

long STANDIN::vm_pid(const std::string& vm) const {
  std::string log = vm_log(vm);
  size_t at = log.find("Process ID: ");
  // 12 is the length of "Process ID: "; atol stops at the first character after the digits.
  return at == std::string::npos ? 0 : atol(log.c_str() + at + 12);
}

// The condition is tested before the clock, so it is tried at least once, and once more after the
// last sleep.
bool wait_until(const std::function<bool()>& condition, double timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

static std::vector<std::string> stat_fields(long pid) {
  std::string text = gk_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  // The program name in parentheses may hold blanks or ")", so fields are counted from the last
  // ")".
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream rest(text.substr(paren + 2));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of stat)
}

double process_cpu_seconds(long pid) {
  std::vector<std::string> f = stat_fields(pid);
  if (f.size() < 13) return -1;
  // Index n is stat field n + 3, so 11 and 12 are utime and stime. With 100 ticks a second, 150
  // and 50 ticks give 2.0.
  double ticks = atof(f[11].c_str()) + atof(f[12].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool process_running(long pid) {
  std::vector<std::string> f = stat_fields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

unsigned long first_code(const std::string& text) {
  size_t at = text.find("(0x");
  // Skips the "(" so that strtoul starts at "0x" and stops at the closing parenthesis.
  return at == std::string::npos ? 0 : strtoul(text.c_str() + at + 1, nullptr, 16);
}

}  // namespace standin_test
