// Process table and CPU accounting from /proc.
//
// The job's work runs in a process tree that someone else started (the VM
// process, started by VirtualBox). Tables are snapshots of all processes on
// the machine, linked into parent/child trees; they are taken per call and
// thrown away, and nothing is cached between calls except whether the kernel
// lists children (see process_tree_cpu_time).
//
// Threads: every function builds and uses its own table, so the main thread
// and the runtime's timer thread may call them at the same time.
// Results are codes of the error table in support/base.h (0 = success).
#pragma once

#include <map>
#include <vector>

// One process as read from "/proc/<pid>/stat".
struct PROC_ENTRY {
  int pid = 0;
  int parent_pid = 0;
  double virtual_bytes = 0;       // vsize
  double resident_bytes = 0;      // rss pages times the page size
  double resident_bytes_avg = 0;  // not filled in
  unsigned long page_faults = 0;  // minor plus major faults
  double user_seconds = 0;        // utime / 100
  double kernel_seconds = 0;      // stime / 100
  bool platform_process = false;  // this process, a name containing "zemlo" (any case),
                                  // or a process counted into a job's tree
  bool at_lowest_priority = false;  // stat priority 39, that is nice 19
  char name[256] = {0};           // command name from the parentheses
  bool counted = false;           // already summed during this snapshot
  double fault_rate = 0;          // not filled in
  std::vector<int> child_pids;    // ascending pid order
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
int procinfo_setup(PROCESS_TABLE& table);

// The same over another folder laid out like /proc (numeric entries holding a
// "stat" file); entries that vanish or do not parse are skipped. Links each
// process into its parent's child_pids. Always returns 0.
int procinfo_setup_at(const char* proc_dir, PROCESS_TABLE& table);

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
void add_job_processes(PROC_ENTRY& total, const std::vector<int>* extra_pids,
                       PROCESS_TABLE& table, const char* graphics_name);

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
int pause_process(int pid, bool resume);

// SIGKILL; 0, or ERR_KILL (-164) when kill(2) fails. Refuses pids below 1
// (kill(0) or kill(-1) would hit a whole group) with -164.
int kill_process(int pid);

// kill(pid, 0) succeeds or fails for a reason other than ESRCH (a process of
// another user exists too). False for pids below 1.
bool process_alive(int pid);
