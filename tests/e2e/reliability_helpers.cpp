/*
 * Finds processes by reading /proc and turns what a run left behind into values the tests can
 * check. Every process search starts from a fresh listing of ids and then reads each one's
 * arguments, folder or state, so a process may vanish between those steps and simply fail to
 * match. The waiting functions repeat that search until a deadline. The checking functions work on
 * a finished JobResult and report through gtest.
 */
#include "tests/e2e/reliability_helpers.h"

#include <dirent.h>
#include <limits.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {

namespace {

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Entries such as "self" parse to 0 and "12ab" stops before its end, so only wholly numeric
    // names count as processes.
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

std::string proc_link(pid_t pid, const char* name) {
  char target[PATH_MAX];
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  // readlink writes no terminating NUL, so the string is built from the returned length; a failed
  // read gives "".
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The process's arguments, NUL-separated as the kernel keeps them.
std::vector<std::string> proc_arguments(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  // An empty argument in the middle is kept, while the final NUL adds none: "a\0\0b\0" gives "a",
  // "", "b".
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool is_zombie(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold ')' or spaces, so the last ')' is
  // the one to search for. In "12 (a) b) Z 1" the state letter is two characters after it.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace

bool long_run() {
  const char* value = getenv("GK_LONG");
  // Only the exact text "0" turns it off; "00" or "false" counts as set.
  return value && *value && strcmp(value, "0") != 0;
}

pid_t job_process(const std::string& slot) {
  for (pid_t pid : all_pids()) {
    if (is_zombie(pid)) continue;
    // The link holds an absolute, resolved path, so `slot` must be spelled that way, without a
    // trailing slash.
    if (proc_link(pid, "cwd") != slot) continue;
    std::vector<std::string> args = proc_arguments(pid);
    // Compares the last 11 characters, so "/x/guestkeeper" matches from offset 3. The size test
    // must come first, as the unsigned subtraction would wrap on a shorter name.
    if (!args.empty() && args[0].size() >= 11 &&
        args[0].compare(args[0].size() - 11, 11, "guestkeeper") == 0) {
      return pid;
    }
  }
  return 0;
}

pid_t wait_for_job_process(const std::string& slot, double seconds) {
  double until = wall_clock() + seconds;
  for (;;) {
    pid_t pid = job_process(slot);
    // The deadline is tested after the search, so even zero or negative `seconds` gets one look.
    if (pid != 0 || wall_clock() > until) return pid;
    sleep_seconds(0.02);
  }
}

int wait_for_job_handle(const std::string& slot, double seconds) {
  double until = wall_clock() + seconds;
  for (;;) {
    pid_t pid = wait_for_job_process(slot, until - wall_clock());
    if (pid == 0) return -1;
    // The process may end and its id be reused between the search and this call, hence the second
    // search below.
    int handle = pidfd_open(pid, 0);
    // Still the job once the handle is held: the handle is the job's.
    if (handle >= 0 && job_process(slot) == pid) return handle;
    if (handle >= 0) close(handle);
    if (wall_clock() > until) return -1;
  }
}

bool kill_job(int handle) { return pidfd_send_signal(handle, SIGKILL, nullptr, 0) == 0; }

std::vector<pid_t> vm_processes(const std::string& folder) {
  std::vector<pid_t> found;
  for (pid_t pid : all_pids()) {
    std::vector<std::string> args = proc_arguments(pid);
    // The added "/" keeps folder "/s/1" from matching a machine file under "/s/10/".
    if (args.size() >= 3 && args[1] == "--standin-vm-process" &&
        args[2].compare(0, folder.size() + 1, folder + "/") == 0 && !is_zombie(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

CHECKPOINT_SEEN read_checkpoint(const std::string& slot) {
  CHECKPOINT_SEEN seen;
  std::string path = slot + "/vbox_checkpoint.xml";
  seen.present = path_exists(path);
  if (!seen.present) return seen;
  std::string text = read_file(path);
  static const std::regex elapsed("<elapsed_time>([0-9.]+)</elapsed_time>");
  static const std::regex cpu("<cpu_time>([0-9.]+)</cpu_time>");
  std::smatch m;
  // Fields that don't parse keep their defaults: a file cut off after "<cpu_time>40" gives elapsed
  // as written, cpu 0 and whole false.
  if (std::regex_search(text, m, elapsed)) {
    seen.elapsed = atof(m[1].str().c_str());
    seen.whole = text.find("</vbox_checkpoint>") != std::string::npos;
  }
  if (std::regex_search(text, m, cpu)) seen.cpu = atof(m[1].str().c_str());
  return seen;
}

std::vector<double> progress_fractions(const JobResult& result) {
  std::vector<double> fractions;
  static const std::regex fraction("<fraction_done>([-+0-9.e]+)</fraction_done>");
  for (const std::string& message : json_strings(result.report, "status_messages")) {
    if (message.find("<other_pid>") != std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(message, m, fraction)) fractions.push_back(atof(m[1].str().c_str()));
  }
  return fractions;
}

size_t registrations(const JobResult& result, const std::string& vm) {
  // Both quotes are part of the search, so "vm1" is not counted inside "vm10".
  return occurrences(result.registered, "\"" + vm + "\" {");
}

bool check_end(const JobResult& r, const ExpectedEnd& e, const std::string& vm, const std::string& where) {
  // Compared by hand first, since expect_end reports failures but gives no result here for the
  // caller to count. It runs only on a mismatch, to explain it.
  bool as_expected = r.client_status == 0 && r.outcome == "exited" && r.exit_status == e.exit_status &&
                     r.end_file == e.end_file && r.end_text == e.end_text &&
                     (registrations(r, vm) != 0) == e.vm_left;
  for (const std::string& line : e.log_lines)
    as_expected = as_expected && r.log.find(line) != std::string::npos;
  if (!as_expected) {
    SCOPED_TRACE(where);
    expect_end(r, e, vm);
  }
  return as_expected;
}

JobSetup restart_of(const JobSetup& setup) {
  // Whatever is not cleared below, such as client_args and timeout, carries over to the second
  // run.
  JobSetup again = setup;
  again.job_xml.clear();
  again.scenario.clear();
  again.faults.clear();
  again.slot_files.clear();
  again.once_running.clear();
  again.before_start = nullptr;
  again.once_started = nullptr;
  return again;
}

void FIGURES::print(const std::string& name, const std::string& more) const {
  printf("[reliability] %s: rounds=%d faults=%d failures=%d%s%s\n", name.c_str(), rounds.load(),
         faults.load(), failures.load(), more.empty() ? "" : " ", more.c_str());
  // Stdout is buffered when piped, so the line is pushed out at once.
  fflush(stdout);
}

void lane_failure(FIGURES& figures, const std::string& lane, const std::string& what,
                  const JobResult* result) {
  figures.failures++;
  std::string context = lane + ": " + what;
  if (result) {
    context += "\nstderr.txt:\n" + result->log + "\ncommands:\n" + result->commands + "\nclient:\n" +
               result->client_out;
  }
  ADD_FAILURE() << context;
}

}  // namespace gk_test
