/*
 * Takes snapshots of processes from /proc stat lines, sums CPU time and memory over process trees,
 * and signals, reaps, starts and identifies processes. A snapshot runs from procinfo_setup_at
 * through parse_proc_stat_line into a pid-ordered map; link_children then fills child_pids, which
 * add_job_processes and collect_descendants follow. Both leave counted marks in the entries, so
 * each walk wants a fresh table. other_processes_usage has to run after add_job_processes on the
 * same table, because it leaves out what that call marked. Single-process queries read one stat
 * line and find their fields from the last closing parenthesis. Only wait_env, pending_gaussian
 * and the probe in kernel_lists_children outlive a call.
 */
#include "support/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "support/base.h"
#include "support/file_helpers.h"
#include "support/spawn.h"

namespace {

// The kernel's tick rate is taken as 100 per second, as everywhere on Linux
// that this runs on; asking sysconf would not change the figure.
constexpr double TICKS_PER_SECOND = 100;
constexpr int LOWEST_PRIORITY = 39;  // priority field of a process at nice 19
// Equals the number of conversions in the sscanf format of parse_proc_stat_line; the two must
// change together, or every line is refused or short ones are accepted.
constexpr int STAT_FIELDS = 39;

// Tries the word at each offset, ignoring case. The bound is written as an addition because n is
// unsigned: for a 3-letter name 0 + 5 <= 3 is false at once, while n - 5 would wrap to a huge
// number.
bool name_mentions_platform(const char* name) {
  const char word[] = "zemlo";
  size_t n = strlen(name);
  for (size_t i = 0; i + sizeof word - 1 <= n; i++) {
    if (strncasecmp(name + i, word, sizeof word - 1) == 0) return true;
  }
  return false;
}

// Runs once the table is complete, since a parent may have a higher pid than its child. Walking
// the map in pid order is what keeps each child_pids list ascending. A process whose parent is not
// in the table is simply left unlinked.
void link_children(PROCESS_TABLE& table) {
  for (auto& item : table) {
    auto parent = table.find(item.second.parent_pid);
    // An entry that names itself as parent would become its own child, and the tree walks would
    // meet it again below itself.
    if (parent != table.end() && parent->first != item.first) {
      parent->second.child_pids.push_back(item.first);
    }
  }
}

// Reads the first line of one stat file into `entry`.
bool read_stat_file(const char* proc_dir, const char* pid_text, int own_pid, PROC_ENTRY& entry) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s/stat", proc_dir, pid_text);
  // The "e" flag makes the descriptor close-on-exec, so a program started by another thread during
  // the read does not inherit it.
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[1024];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  return ok && parse_proc_stat_line(line, own_pid, entry);
}

// Adds the descendants of `parent` into `total`: times summed, sizes taken as
// the largest. A child already counted means this branch was summed before.
void add_descendants(PROC_ENTRY& total, const PROC_ENTRY& parent, PROCESS_TABLE& table) {
  for (int child_pid : parent.child_pids) {
    auto found = table.find(child_pid);
    if (found == table.end()) continue;
    PROC_ENTRY& child = found->second;
    if (child.counted) return;
    // Marked before the recursion: stat files are read one after another, so reused pids could
    // link entries into a loop, and the mark ends the descent there.
    child.counted = true;
    child.platform_process = true;
    total.user_seconds += child.user_seconds;
    total.kernel_seconds += child.kernel_seconds;
    // With 100 MB already in the total, a child of 300 MB raises it to 300 and a grandchild of 200
    // leaves it there.
    if (child.virtual_bytes > total.virtual_bytes) total.virtual_bytes = child.virtual_bytes;
    if (child.resident_bytes > total.resident_bytes) total.resident_bytes = child.resident_bytes;
    add_descendants(total, child, table);
  }
}

// Whether this kernel lists each thread's children in
// /proc/<pid>/task/<tid>/children (it may be built without them).
bool kernel_lists_children() {
  // The static is initialised once, under the language's own lock, so concurrent first calls are
  // fine. The path names the pid twice because the main thread's id equals the process id.
  static const bool listed = [] {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
    return access(path, R_OK) == 0;
  }();
  return listed;
}

// Appends the children of every thread of `pid`: a child started by another
// thread than the main one is listed under that thread only.
void append_children(int pid, std::vector<int>& out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* tasks = opendir(path);
  if (!tasks) return;
  while (dirent* d = readdir(tasks)) {
    // Passes over "." and "..", leaving the thread ids.
    if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
    char children_path[320];
    snprintf(children_path, sizeof children_path, "/proc/%d/task/%s/children", pid, d->d_name);
    FILE* f = fopen(children_path, "re");
    // A thread may end between the listing and this open; its file is then skipped and the other
    // threads are still read.
    if (!f) continue;
    for (int child; fscanf(f, "%d", &child) == 1;) out.push_back(child);
    fclose(f);
  }
  closedir(tasks);
}

// Depth-first: with 1 the parent of 2 and 3, and 2 the parent of 4, the output is 2, 4, 3. The
// counted mark stops a second visit, so the table must not have been through a summing walk
// before. An unknown pid adds nothing.
void collect_descendants(int pid, PROCESS_TABLE& table, std::vector<int>& out) {
  auto found = table.find(pid);
  if (found == table.end() || found->second.counted) return;
  found->second.counted = true;
  for (int child : found->second.child_pids) {
    out.push_back(child);
    collect_descendants(child, table, out);
  }
}

void signal_all(const std::vector<int>& pids, int sig) {
  // The result of kill is ignored, so a pid that has ended meanwhile does not keep the rest from
  // being signalled.
  for (int pid : pids) kill(pid, sig);
}

// True while some pid of the list is still a child of ours left to reap.
bool any_child_unreaped(const std::vector<int>& pids) {
  for (int pid : pids) {
    int status;
    // waitpid gives 0 for a child still running, the pid for one it reaps right here, and -1 for a
    // pid that is not our child, such as a grandchild. A reaped child thus counts as true once
    // more, and its exit status is dropped: a later wait_for_exit on it finds nothing.
    if (waitpid(pid, &status, WNOHANG) >= 0) return true;
  }
  return false;
}

}  // namespace

// Reads the fields by position in one sscanf and then converts the few that are kept. The pid,
// name and parent are written straight into the entry, which is why a failed parse leaves it half
// filled.
bool parse_proc_stat_line(const char* line, int own_pid, PROC_ENTRY& entry) {
  char text[1024];
  bounded_copy(text, line, sizeof text);
  char state;
  int pgrp, session, tty, tpgid, cutime, cstime, priority, nice, threads, itreal, rss;
  int exit_signal, processor;
  unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime, starttime;
  unsigned long long vsize;
  unsigned long rlim, rest[12];
  // The command name is bounded to the field's size; a longer one (only a
  // crafted line has one) fails at the ")" that must follow.
  int n = sscanf(text,
                 "%d (%255[^)]) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d %d %d "
                 "%lu %llu %d %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
                 &entry.pid, entry.name, &state, &entry.parent_pid, &pgrp, &session, &tty, &tpgid, &flags,
                 &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice,
                 &threads, &itreal, &starttime, &vsize, &rss, &rlim, &rest[0], &rest[1], &rest[2], &rest[3],
                 &rest[4], &rest[5], &rest[6], &rest[7], &rest[8], &rest[9], &rest[10], &rest[11],
                 &exit_signal, &processor);
  if (n < STAT_FIELDS) return false;
  entry.virtual_bytes = static_cast<double>(vsize);
  // The rss field counts pages, so 1000 pages of 4096 bytes become 4,096,000 bytes.
  entry.resident_bytes = static_cast<double>(rss) * getpagesize();
  entry.resident_bytes_avg = 0;
  entry.page_faults = minflt + majflt;
  // Dividing by a double keeps the fraction: 250 ticks give 2.5 seconds.
  entry.user_seconds = utime / TICKS_PER_SECOND;
  entry.kernel_seconds = stime / TICKS_PER_SECOND;
  entry.platform_process = entry.pid == own_pid || name_mentions_platform(entry.name);
  entry.at_lowest_priority = priority == LOWEST_PRIORITY;
  // The walk marks and links are reset along with the figures, so an entry parsed into a second
  // time carries nothing over from its earlier use.
  entry.counted = false;
  entry.fault_rate = 0;
  entry.child_pids.clear();
  return true;
}

int procinfo_setup_at(const char* proc_dir, PROCESS_TABLE& table) {
  int own_pid = getpid();
  DIR* dir = opendir(proc_dir);
  if (!dir) {
    fprintf(stderr, "procinfo_setup(): can't open %s\n", proc_dir);
    return 0;
  }
  while (dirent* d = readdir(dir)) {
    // Skips names such as "self" and "meminfo". The cast is needed because isdigit is undefined
    // for negative char values.
    if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
    PROC_ENTRY entry;
    if (!read_stat_file(proc_dir, d->d_name, own_pid, entry)) continue;
    // emplace keeps an entry that is already there, and the table is not cleared first, so a
    // caller wanting a new snapshot passes an empty one.
    table.emplace(entry.pid, entry);
  }
  closedir(dir);
  link_children(table);
  return 0;
}

int procinfo_setup(PROCESS_TABLE& table) { return procinfo_setup_at("/proc", table); }

// The caller sets total.pid beforehand; the figures are added to whatever total already holds.
// Each job process is marked before its descendants are visited, so a loop of links cannot lead
// back into it.
void add_job_processes(PROC_ENTRY& total, const std::vector<int>* extra_pids, PROCESS_TABLE& table,
                       const char* graphics_name) {
  for (auto& item : table) {
    PROC_ENTRY& p = item.second;
    bool is_job = p.pid == total.pid;
    if (!is_job && extra_pids) {
      for (int extra : *extra_pids) is_job = is_job || extra == p.pid;
    }
    if (is_job) {
      p.platform_process = true;
      p.counted = true;
      total.user_seconds += p.user_seconds;
      total.kernel_seconds += p.kernel_seconds;
      total.virtual_bytes += p.virtual_bytes;
      total.resident_bytes += p.resident_bytes;
      add_descendants(total, p, table);
    }
    // Tested for every entry, job or not. It only sets the mark that other_processes_usage looks
    // at and adds nothing to the total.
    if (graphics_name && strcmp(graphics_name, p.name) == 0) p.platform_process = true;
  }
}

double process_tree_cpu_time_by_scan(int pid) {
  PROCESS_TABLE table;
  (void)procinfo_setup(table);
  PROC_ENTRY total;
  total.pid = pid;
  add_job_processes(total, nullptr, table, nullptr);
  return total.user_seconds + total.kernel_seconds;
}

bool process_tree_cpu_time_by_children(int pid, double& seconds) {
  seconds = 0;
  if (!kernel_lists_children()) return false;
  const int own_pid = getpid();
  std::vector<int> pending{pid};
  std::set<int> seen;  // a pid reused during the walk is not counted twice
  // The vector serves as a stack; the visiting order does not matter to a sum. Children are looked
  // up only after their parent's stat was read, so a process that has gone adds neither time nor
  // children.
  while (!pending.empty()) {
    const int next = pending.back();
    pending.pop_back();
    if (!seen.insert(next).second) continue;
    char pid_text[16];
    snprintf(pid_text, sizeof pid_text, "%d", next);
    PROC_ENTRY entry;
    if (!read_stat_file("/proc", pid_text, own_pid, entry)) continue;  // gone meanwhile
    seconds += entry.user_seconds + entry.kernel_seconds;
    append_children(next, pending);
  }
  return true;
}

double process_tree_cpu_time(int pid) {
  double seconds;
  return process_tree_cpu_time_by_children(pid, seconds) ? seconds : process_tree_cpu_time_by_scan(pid);
}

void list_descendants(int pid, std::vector<int>& out) {
  out.clear();
  PROCESS_TABLE table;
  (void)procinfo_setup(table);
  collect_descendants(pid, table, out);
}

void pause_descendants(bool resume) {
  std::vector<int> pids;
  // The listing leaves out this process itself; otherwise SIGSTOP would stop the caller too, with
  // nobody left to send SIGCONT.
  list_descendants(getpid(), pids);
  signal_all(pids, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants(int child_pid) {
  std::vector<int> pids;
  // Listed before anything is signalled: once child_pid ends, its own children get another parent
  // and can no longer be found below this process.
  list_descendants(getpid(), pids);
  if (child_pid == 0) {
    signal_all(pids, SIGTERM);
    return;
  }
  kill(child_pid, SIGTERM);
  // Each check also reaps children that have ended. As soon as no listed pid can be waited for,
  // the function returns without the second round of signals.
  for (int attempt = 0; attempt < 10; attempt++) {
    if (!any_child_unreaped(pids)) return;
    sleep_seconds(1);
  }
  signal_all(pids, SIGTERM);
  list_descendants(getpid(), pids);
  signal_all(pids, SIGTERM);
}

int pause_process(int pid, bool resume) { return kill(pid, resume ? SIGCONT : SIGSTOP); }

int kill_process(int pid) {
  if (pid < 1) return ERR_KILL;
  return kill(pid, SIGKILL) == 0 ? 0 : ERR_KILL;
}

bool process_alive(int pid) {
  if (pid < 1) return false;
  // A zombie still accepts signal 0, so an ended child counts as alive here until it is reaped,
  // whereas process_start_ticks already gives 0 for it.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

unsigned long long stat_line_start_ticks(const char* line) {
  // The search runs from the end because a command name may itself hold parentheses: in "7 (a) b)
  // S 1" the fields start after the second ")". The fields after the name hold none.
  const char* name_end = strrchr(line, ')');
  if (!name_end) return 0;
  char state = 0;
  unsigned long long start = 0;
  // After the name: state (3), then fields 4 to 21, then the start time (22).
  if (sscanf(name_end + 1, " %c%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%llu", &state, &start) !=
      2) {
    return 0;
  }
  // Giving 0 for an ended process makes is_same_process false even while its pid is still held by
  // a zombie.
  return state == 'Z' || state == 'X' ? 0 : start;
}

namespace {

bool read_stat_line(int pid, char* line, int size) {
  if (pid < 1) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) return false;
  const bool read = fgets(line, size, f) != nullptr;
  fclose(f);
  return read;
}

}  // namespace

unsigned long long process_start_ticks(int pid) {
  char line[1024];
  return read_stat_line(pid, line, sizeof line) ? stat_line_start_ticks(line) : 0;
}

bool process_stopped(int pid) {
  char line[1024];
  if (!read_stat_line(pid, line, sizeof line)) return false;
  const char* name_end = strrchr(line, ')');
  char state = 0;
  return name_end && sscanf(name_end + 1, " %c", &state) == 1 && (state == 'T' || state == 't');
}

bool is_same_process(int pid, unsigned long long start_ticks) {
  // Without the test for 0, an unidentified start would match a vanished process, for which
  // process_start_ticks also gives 0.
  return start_ticks != 0 && process_start_ticks(pid) == start_ticks;
}

unsigned long long boot_clock_ticks() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long long ticks = static_cast<long long>(TICKS_PER_SECOND);
  // One tick is 10,000,000 nanoseconds: 12 s and 345,000,000 ns make 1200 + 34 = 1234 ticks, the
  // rest cut off.
  return static_cast<unsigned long long>(now.tv_sec * ticks + now.tv_nsec / (1000000000LL / ticks));
}

namespace {

constexpr double SPAWN_SETTLE_SECONDS = 3;
constexpr double LOCK_RETRY_SECONDS = 1;

// A plain global without a lock, read by spawn_program and wait_for_directory_lock at each sleep
// or clock reading.
PROCESS_WAIT_ENV wait_env = {monotonic_clock, sleep_seconds};

bool is_service_process(const char* name) { return strstr(name, "VBoxSVC") || strstr(name, "VBoxXPCOMIPCD"); }

// The second value of the last Box-Muller pair, waiting for the next call.
struct PENDING_GAUSSIAN {
  // Guards both fields below, which have to change together.
  std::mutex mutex;
  bool have = false;
  double value = 0;
};
PENDING_GAUSSIAN pending_gaussian;

}  // namespace

void other_processes_usage(PROC_ENTRY& total, PROCESS_TABLE& table) {
  // The reset clears total.pid as well, so a total used earlier for a job loses its pid here.
  total = PROC_ENTRY();
  for (auto& item : table) {
    const PROC_ENTRY& p = item.second;
    if (p.platform_process || p.at_lowest_priority || is_service_process(p.name)) continue;
    total.user_seconds += p.user_seconds;
    total.kernel_seconds += p.kernel_seconds;
    total.virtual_bytes += p.virtual_bytes;
    total.resident_bytes += p.resident_bytes;
  }
}

int wait_for_exit(int pid) {
  // waitpid takes 0 and negative values as a process group or any child, so such a pid could reap
  // an unrelated process.
  if (pid < 1) return ERR_NOT_FOUND;
  int status;
  // The runtime's alarm interrupts the main thread every 0.1 second.
  while (waitpid(pid, &status, 0) < 0) {
    // Any other error ends the wait, including the one for a child that was already reaped
    // elsewhere.
    if (errno != EINTR) return ERR_NOT_FOUND;
  }
  return status;
}

bool stat_line_cpu_seconds(const char* line, double& seconds) {
  const char* name_end = strrchr(line, ')');
  if (!name_end) return false;
  unsigned long utime, stime;
  // State, parent, group, session, terminal, terminal group, flags and the
  // four fault counts come before the two times.
  if (sscanf(name_end + 1, "%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%lu%lu", &utime, &stime) != 2) {
    return false;
  }
  seconds = (static_cast<double>(utime) + static_cast<double>(stime)) / TICKS_PER_SECOND;
  return true;
}

// Covers this one process without its descendants; process_tree_cpu_time is the sum over a tree.
double pid_cpu_time(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[1024];
  bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  double seconds;
  return read && stat_line_cpu_seconds(line, seconds) ? seconds : 0;
}

int own_cpu_time(double& seconds) {
  struct rusage usage;
  // RUSAGE_SELF covers all threads of this process but not its children.
  if (getrusage(RUSAGE_SELF, &usage)) return ERR_GETRUSAGE;
  seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
            usage.ru_stime.tv_usec / 1e6;
  return 0;
}

int priority_to_nice(int level) {
  switch (level) {
    case 1: return 19;
    case 2: return 10;
    case 4: return -10;
    case 5: return -16;
    default: return 0;
  }
}

double day_start() {
  double now = wall_clock();
  // Epoch time has exactly 86,400 seconds per day and begins at midnight UTC, so the remainder is
  // the time since midnight: 200,000 gives 200,000 - 27,200 = 172,800.
  return now - fmod(now, 86400);
}

void gaussian_pair(int draw_u, int draw_v, double& first, double& second) {
  // The conversion to double comes before the + 1, which would overflow an int at RAND_MAX. A draw
  // of RAND_MAX gives u = 1, hence r = 0 and two zeros. With RAND_MAX at 2147483647 the smallest u
  // is 2^-31, so r stays below about 6.6.
  double u = (static_cast<double>(draw_u) + 1) / (static_cast<double>(RAND_MAX) + 1);
  double v = static_cast<double>(draw_v) / RAND_MAX;
  double r = sqrt(-2 * log(u));
  double angle = 2 * M_PI * v;
  first = r * cos(angle);
  second = r * sin(angle);
}

double gaussian_random() {
  // Held through the draws and the store, so that two threads cannot both find the slot empty and
  // overwrite each other's second value.
  std::lock_guard<std::mutex> hold(pending_gaussian.mutex);
  if (pending_gaussian.have) {
    pending_gaussian.have = false;
    return pending_gaussian.value;
  }
  // Two statements fix the order of the draws; as arguments of one call their order would be
  // unspecified, and a seeded sequence could come out differently.
  int draw_u = rand();
  int draw_v = rand();
  double first;
  gaussian_pair(draw_u, draw_v, first, pending_gaussian.value);
  pending_gaussian.have = true;
  return first;
}

PROCESS_WAIT_ENV set_process_wait_env(const PROCESS_WAIT_ENV& env) {
  PROCESS_WAIT_ENV previous = wait_env;
  wait_env = env;
  return previous;
}

int spawn_program(const char* dir, const char* path, int argc, char* const argv[], double wait, int& pid) {
  (void)argc;
  SPAWN_REQUEST request;
  request.program = path;
  request.argv = argv;
  request.dir = dir;
  pid_t child;
  int rc = spawn_process(request, child);
  if (rc) {
    // Prints errno as spawn_process left it, so no other call may come between the two.
    perror("execv");
    return rc;
  }
  if (wait != 0) {
    wait_env.sleep(SPAWN_SETTLE_SECONDS);
    int status;
    // With WNOHANG the result is 0 while the child still runs. Getting its pid back means it ended
    // during the pause, whatever its exit status, and has been reaped by this very call.
    if (waitpid(child, &status, WNOHANG) == child) return ERR_EXEC;
  }
  pid = child;
  return 0;
}

int wait_for_directory_lock(const char* dir, double timeout) {
  double start = wait_env.now();
  for (;;) {
    int rc = lock_directory(dir);
    if (rc == 0) return 0;
    // Checked after an attempt, so even a timeout of 0 tries once. With 2.5 seconds and quick
    // attempts, they fall at about 0, 1, 2 and 3 seconds, and the last one's code is returned.
    // Every nonzero code is retried, whatever its cause.
    if (wait_env.now() - start > timeout) return rc;
    wait_env.sleep(LOCK_RETRY_SECONDS);
  }
}

int set_process_nice(int pid, int nice_value) {
  // Kept apart from the calls below, whose results are ignored: a thread may end between the
  // listing and its call.
  const int result = setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
  DIR_LISTING tasks(("/proc/" + std::to_string(pid) + "/task").c_str());
  std::string name;
  while (tasks.scan(name)) {
    const long tid = strtol(name.c_str(), nullptr, 10);
    // strtol gives 0 for a name that is not a number, which the first test drops; the thread whose
    // id equals pid was already set above.
    if (tid > 0 && tid != pid) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
  }
  return result;
}
