// Process table and CPU accounting from /proc.
//
// The job's work runs in a process tree that someone else started (the VM
// process, started by VirtualBox). Tables are snapshots of all processes on
// the machine, linked into parent/child trees; they are taken per call and
// thrown away, and nothing is cached between calls except whether the kernel
// lists children (see process_tree_cpu_time).
//
// Threads: every function builds and uses its own table, so the main thread
// and the runtime's timer thread may call them at the same time. The only
// process-wide values are the pending value of gaussian_random (under a lock)
// and the PROCESS_WAIT_ENV seam (set by tests only).
// Results are codes of the error table in support/base.h (0 = success).
#pragma once

#include <map>
#include <vector>

// One process as read from "/proc/<pid>/stat".
struct PROC_ENTRY {
  int pid = 0;
  int parent_pid = 0;
  double virtual_bytes = 0;  // vsize
  double resident_bytes = 0;  // rss pages times the page size
  double resident_bytes_avg = 0;  // not filled in
  unsigned long page_faults = 0;  // minor plus major faults
  double user_seconds = 0;  // utime / 100
  double kernel_seconds = 0;  // stime / 100
  bool platform_process = false;  // this process, a name containing "zemlo" (any case),
                                  // or a process counted into a job's tree
  bool at_lowest_priority = false;  // stat priority 39, that is nice 19
  char name[256] = {0};  // command name from the parentheses
  bool counted = false;  // already summed during this snapshot
  double fault_rate = 0;  // not filled in
  std::vector<int> child_pids;  // ascending pid order
};

// pid -> entry; pid order is the iteration order everywhere.
typedef std::map<int, PROC_ENTRY> PROCESS_TABLE;

// Parses one stat line (at most 1023 characters are looked at). `own_pid`
// marks this process as a platform process. Returns false, leaving `entry`
// unspecified, when fewer than the 39 expected fields parse: a command name
// holding ")" does not parse, nor does one longer than 255 characters.
bool parse_proc_stat_line(const char* line, int own_pid, PROC_ENTRY& entry);

// Fills `table` from "/proc" (see procinfo_setup_at). Always returns 0; when
// /proc cannot be read it writes "procinfo_setup(): can't open /proc" to
// standard error and leaves the table empty.
[[nodiscard]] int procinfo_setup(PROCESS_TABLE& table);

// The same over another folder laid out like /proc (numeric entries holding a
// "stat" file); entries that vanish or do not parse are skipped. Links each
// process into its parent's child_pids. Always returns 0.
[[nodiscard]] int procinfo_setup_at(const char* proc_dir, PROCESS_TABLE& table);

// CPU seconds (user plus kernel) of `pid` and all its descendants now; 0 when
// the pid does not exist. Children that have exited are not counted. Walks
// only the tree of `pid`, through the children the kernel lists for each of
// its threads, so the cost does not grow with the number of processes on the
// machine; where the kernel lists no children, the sum over a whole snapshot
// (process_tree_cpu_time_by_scan) is taken instead. Both give the same sum.
double process_tree_cpu_time(int pid);
// The tree walk alone: false (and 0 seconds) where the kernel lists no
// children.
bool process_tree_cpu_time_by_children(int pid, double& seconds);
// The same sum over a snapshot of every process (procinfo_setup).
double process_tree_cpu_time_by_scan(int pid);

// Adds into `total` the processes of a job: the process total.pid and every
// pid of `extra_pids` (may be null) with their times and sizes summed, and
// their descendants with times summed and sizes taken as the maximum. Marks
// every process counted and platform_process; also marks as platform any
// process named `graphics_name` (may be null).
void add_job_processes(PROC_ENTRY& total, const std::vector<int>* extra_pids, PROCESS_TABLE& table,
                       const char* graphics_name);

// All descendants of `pid` (not `pid` itself), parents before their children.
void list_descendants(int pid, std::vector<int>& out);

// SIGSTOP (or SIGCONT when `resume`) to every descendant of this process.
void pause_descendants(bool resume);

// Ends the descendants of this process. With child_pid 0, SIGTERM to each.
// Otherwise SIGTERM to child_pid, then up to 10 one-second waits while any
// descendant is still a child to reap; after that SIGTERM to all of them and
// to whatever descendants appeared meanwhile.
void terminate_descendants(int child_pid);

// SIGSTOP or SIGCONT to one process; the result of kill(2) (0 or -1).
[[nodiscard]] int pause_process(int pid, bool resume);

// Sets the nice value of every thread of `pid`: Linux keeps it per thread,
// and setpriority on the process id reaches only the first thread, while a
// VM's virtual CPUs run in the others. The result is that of the process's
// own call (0 or -1). The caller makes sure `pid` is still its process.
int set_process_nice(int pid, int nice_value);

// SIGKILL; 0, or ERR_KILL (-164) when kill(2) fails. Refuses pids below 1
// (kill(0) or kill(-1) would hit a whole group) with -164.
[[nodiscard]] int kill_process(int pid);

// kill(pid, 0) succeeds or fails for a reason other than ESRCH (a process of
// another user exists too). False for pids below 1.
bool process_alive(int pid);

// A process id alone does not name a process for long: once the process has
// ended, the kernel gives its id to the next one started, which on a busy host
// happens within the hour. A process is named by its id and its start time.
//
// The start time of `pid` in clock ticks since boot (field 22 of
// "/proc/<pid>/stat"), counted from the last ")" so that no command name can
// shift it; 0 when there is no such process, it has exited (a zombie, or one
// being reaped) or the file does not parse. Pids below 1 give 0.
unsigned long long process_start_ticks(int pid);
// The same read from one stat line; 0 as above.
unsigned long long stat_line_start_ticks(const char* line);
// True while `pid` is still the process that started at `start_ticks` (as
// process_start_ticks gave it); false once it has ended or its id has gone to
// another process, and always for a start of 0 (a process never identified).
bool is_same_process(int pid, unsigned long long start_ticks);
// True while `pid` is stopped by a signal or a tracer (state T or t of
// "/proc/<pid>/stat"): it runs nothing until it is continued.
bool process_stopped(int pid);
// Now, on the clock of process_start_ticks (CLOCK_BOOTTIME in ticks): a
// process whose start is below a value read before some event started before
// that event.
unsigned long long boot_clock_ticks();

// Zeroes `total`, then adds into it the times and sizes of every process of
// `table` that is not a platform process (add_job_processes marks the job's
// own), not at the lowest priority, and not one of VirtualBox's service
// processes (a name holding "VBoxSVC" or "VBoxXPCOMIPCD"): the other load on
// the machine.
void other_processes_usage(PROC_ENTRY& total, PROCESS_TABLE& table);

// Waits for the child `pid` to end and returns its raw wait status (see
// waitpid(2)); a signal that interrupts the wait does not end it.
// ERR_NOT_FOUND when `pid` is not a child of this process (or below 1).
[[nodiscard]] int wait_for_exit(int pid);

// CPU seconds (utime + stime) / 100 of a stat line, the fields counted from
// the last ")" so that a command name holding blanks or ")" does not shift
// them. False when the two numbers are not found.
bool stat_line_cpu_seconds(const char* line, double& seconds);
// The same read from "/proc/<pid>/stat"; 0 when the file cannot be read or
// does not parse.
double pid_cpu_time(int pid);
// User plus system CPU seconds of this process (getrusage); ERR_GETRUSAGE.
[[nodiscard]] int own_cpu_time(double& seconds);

// The nice value of a priority level: 1 -> 19, 2 -> 10, 4 -> -10, 5 -> -16,
// any other level 0.
int priority_to_nice(int level);
// The start of the current UTC day, in seconds since the epoch.
double day_start();

// A standard normal deviate (Box-Muller over two rand() draws). Each pair of
// calls makes one pair of draws: the second value of a pair is kept for the
// next call. Safe from any thread (the kept value is shared under a lock).
double gaussian_random();
// The Box-Muller pair of two rand() results (0 to RAND_MAX): the first is
// mapped into (0, 1], so a draw of 0 gives a finite value, not the infinity
// of log(0).
void gaussian_pair(int draw_u, int draw_v, double& first, double& second);

// The clock and the sleep that spawn_program and wait_for_directory_lock use.
// The defaults are monotonic_clock and sleep_seconds; tests install a fake pair.
// Set it only while no other thread uses these calls.
struct PROCESS_WAIT_ENV {
  double (*now)();
  void (*sleep)(double seconds);
};
// Installs `env` and returns the one it replaces.
PROCESS_WAIT_ENV set_process_wait_env(const PROCESS_WAIT_ENV& env);

// Starts the program `path` with the arguments `argv` (null-terminated,
// argv[0] its name) as a child process, no shell involved, in the folder
// `dir` when that is not null. `argc` is not used. The child inherits the
// environment and the descriptors not marked close-on-exec. ERR_EXEC (after
// printing "execv: <reason>" to standard error) when the program cannot be
// started or `dir` cannot be entered; ERR_FORK when no process can be made.
// With `wait` not 0 the call then waits 3 seconds and returns ERR_EXEC when
// the child has already exited (it is reaped, `pid` not set). Otherwise `pid`
// is the child's; the caller waits for it (wait_for_exit).
[[nodiscard]] int spawn_program(const char* dir, const char* path, int argc, char* const argv[], double wait,
                                int& pid);

// lock_directory(dir) until it succeeds, one second between attempts; once
// more than `timeout` seconds have passed, the last attempt's result.
[[nodiscard]] int wait_for_directory_lock(const char* dir, double timeout);
