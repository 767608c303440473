#include "support/process_table.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "tests/common/test_util.h"

namespace {

// A stat line with the given pid, name, parent, utime, stime, priority, vsize
// and rss, the other fields plausible.
std::string stat_line(int pid, const std::string& name, int ppid, unsigned long utime = 0,
                      unsigned long stime = 0, int priority = 20, unsigned long long vsize = 4096000,
                      int rss = 100) {
  char line[1024];
  snprintf(line, sizeof line,
           "%d (%s) S %d %d %d 0 -1 4194304 120 0 3 0 %lu %lu 0 0 %d 0 1 0 5000 %llu %d "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n",
           pid, name.c_str(), ppid, pid, pid, utime, stime, priority, vsize, rss);
  return line;
}

TEST(ProcStatLine, FieldsOfAPlainLine) {
  PROC_ENTRY e;
  ASSERT_TRUE(parse_proc_stat_line(stat_line(42, "bash", 7, 250, 75, 20, 8192000, 10).c_str(), 1, e));
  EXPECT_EQ(42, e.pid);
  EXPECT_EQ(7, e.parent_pid);
  EXPECT_STREQ("bash", e.name);
  EXPECT_DOUBLE_EQ(2.5, e.user_seconds);
  EXPECT_DOUBLE_EQ(0.75, e.kernel_seconds);
  EXPECT_DOUBLE_EQ(8192000, e.virtual_bytes);
  EXPECT_DOUBLE_EQ(10.0 * getpagesize(), e.resident_bytes);
  EXPECT_EQ(123u, e.page_faults);  // 120 minor + 3 major
  EXPECT_FALSE(e.platform_process);
  EXPECT_FALSE(e.at_lowest_priority);
}

TEST(ProcStatLine, CommandNames) {
  struct Case {
    const char* name;
    int pid;
    int own_pid;
    bool parses;
    bool platform;
  } cases[] = {
      {"Web Content", 10, 1, true, false},
      {"two  blanks (x", 11, 1, true, false},
      {"a)b", 12, 1, false, false},
      {"zemlo-client", 13, 1, true, true},
      {"MyZeMlOhelper", 14, 1, true, true},
      {"whatever", 15, 15, true, true},  // this process itself
      {"", 16, 1, false, false},  // an empty name does not match %[^)]
  };
  for (const auto& c : cases) {
    PROC_ENTRY e;
    bool ok = parse_proc_stat_line(stat_line(c.pid, c.name, 1).c_str(), c.own_pid, e);
    EXPECT_EQ(c.parses, ok) << c.name;
    if (ok) {
      EXPECT_STREQ(c.name, e.name);
      EXPECT_EQ(c.platform, e.platform_process) << c.name;
    }
  }
}

TEST(ProcStatLine, LowestPriorityIsNice19) {
  PROC_ENTRY e;
  ASSERT_TRUE(parse_proc_stat_line(stat_line(5, "idle", 1, 0, 0, 39).c_str(), 1, e));
  EXPECT_TRUE(e.at_lowest_priority);
}

TEST(ProcStatLine, RejectsShortAndOverlongLines) {
  PROC_ENTRY e;
  EXPECT_FALSE(parse_proc_stat_line("", 1, e));
  EXPECT_FALSE(parse_proc_stat_line("12 (cut) S 1 12 12 0 -1 4194304 120 0 3 0 5 5", 1, e));
  std::string long_name(300, 'x');
  EXPECT_FALSE(parse_proc_stat_line(stat_line(9, long_name, 1).c_str(), 1, e));
  std::string longest(255, 'y');
  ASSERT_TRUE(parse_proc_stat_line(stat_line(9, longest, 1).c_str(), 1, e));
  EXPECT_EQ(longest, e.name);
}

// A folder laid out like /proc, one stat file per process.
class FakeProc {
 public:
  void add(int pid, const std::string& line) {
    std::string dir = root_.file(std::to_string(pid));
    gk_test::make_dirs(dir);
    gk_test::write_file(dir + "/stat", line);
  }
  PROCESS_TABLE load() {
    PROCESS_TABLE table;
    EXPECT_EQ(0, procinfo_setup_at(root_.path().c_str(), table));
    return table;
  }
  gk_test::TempDir root_{"gk-proc"};
};

TEST(ProcessTable, BuildsTreeAndSkipsBadEntries) {
  FakeProc proc;
  proc.add(100, stat_line(100, "vm", 1));
  proc.add(300, stat_line(300, "worker", 100));
  proc.add(200, stat_line(200, "helper", 100));
  proc.add(400, stat_line(400, "bad)name", 100));
  proc.add(500, "garbage\n");
  gk_test::make_dirs(proc.root_.file("self"));
  gk_test::make_dirs(proc.root_.file("600"));  // vanished: no stat file
  PROCESS_TABLE table = proc.load();
  ASSERT_EQ(3u, table.size());
  EXPECT_EQ((std::vector<int>{200, 300}), table[100].child_pids);
  EXPECT_TRUE(table[200].child_pids.empty());
}

TEST(ProcessTable, JobSumsOwnProcessesAndTakesLargestDescendantSizes) {
  FakeProc proc;
  proc.add(10, stat_line(10, "job", 1, 100, 50, 20, 1000, 1));
  proc.add(11, stat_line(11, "child", 10, 200, 0, 20, 5000, 3));
  proc.add(12, stat_line(12, "grandchild", 11, 300, 100, 20, 3000, 7));
  proc.add(20, stat_line(20, "extra", 1, 10, 0, 20, 2000, 2));
  proc.add(30, stat_line(30, "viewer", 1, 999, 0));
  proc.add(40, stat_line(40, "stranger", 1, 999, 0));
  PROCESS_TABLE table = proc.load();
  PROC_ENTRY total;
  total.pid = 10;
  std::vector<int> extra = {20};
  add_job_processes(total, &extra, table, "viewer");
  EXPECT_DOUBLE_EQ(1.0 + 2.0 + 3.0 + 0.1, total.user_seconds);
  EXPECT_DOUBLE_EQ(0.5 + 1.0, total.kernel_seconds);
  // In pid order: the job's 1000 is raised to its largest descendant's 5000,
  // then the extra process's own 2000 is added.
  EXPECT_DOUBLE_EQ(7000, total.virtual_bytes);
  EXPECT_DOUBLE_EQ(9.0 * getpagesize(), total.resident_bytes);
  for (int pid : {10, 11, 12, 20}) {
    EXPECT_TRUE(table[pid].counted) << pid;
    EXPECT_TRUE(table[pid].platform_process) << pid;
  }
  EXPECT_TRUE(table[30].platform_process);
  EXPECT_FALSE(table[30].counted);
  EXPECT_FALSE(table[40].platform_process);
}

// Spins until the kernel has charged the calling process `seconds` of CPU.
void burn_cpu(double seconds) {
  volatile unsigned long spin = 0;
  struct timespec ts;
  do {
    for (int i = 0; i < 100000; i++) spin = spin + 1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  } while (ts.tv_sec + ts.tv_nsec / 1e9 < seconds);
}

// Busy loop in a forked child until the kernel has charged it `seconds`.
pid_t spawn_burner(double seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    burn_cpu(seconds);
    pause();
    _exit(0);
  }
  return pid;
}

TEST(ProcessTable, ChildBurningCpuShowsInTreeTimeAndKillEndsIt) {
  pid_t burner = spawn_burner(0.4);
  ASSERT_GT(burner, 0);
  double burned = 0;
  for (int i = 0; i < 100 && burned < 0.35; i++) {
    sleep_seconds(0.05);
    burned = process_tree_cpu_time(burner);
  }
  EXPECT_GE(burned, 0.35);
  EXPECT_LT(burned, 30.0);
  // Our own tree holds the burner's time on top of ours.
  EXPECT_GE(process_tree_cpu_time(getpid()), burned);

  EXPECT_TRUE(process_alive(burner));
  EXPECT_EQ(0, kill_process(burner));
  int status = 0;
  ASSERT_EQ(burner, waitpid(burner, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  EXPECT_FALSE(process_alive(burner));
  EXPECT_EQ(0.0, process_tree_cpu_time(burner));
  EXPECT_EQ(ERR_KILL, kill_process(burner));
}

// Time of children that have exited and been reaped is folded by the kernel
// into the parent's child-time fields, which the tree sum leaves out.
TEST(ProcessTable, ReapedChildrenNoLongerCount) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t parent = fork();
  if (parent == 0) {
    pid_t burner = spawn_burner(0.3);
    (void)kill_process(burner);
    int status;
    waitpid(burner, &status, 0);
    char done = 1;
    if (write(fds[1], &done, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char done = 0;
  ASSERT_EQ(1, read(fds[0], &done, 1));
  EXPECT_LT(process_tree_cpu_time(parent), 0.2);
  EXPECT_EQ(0, kill_process(parent));
  int status;
  waitpid(parent, &status, 0);
  close(fds[0]);
  close(fds[1]);
}

// The start time is field 22, counted after the name's last ")"; a name
// holding ") " and digits must not shift it, and an ended process has none.
TEST(ProcessIdentity, StartTicksOfAStatLine) {
  struct Case {
    const char* line;
    unsigned long long start;
  } cases[] = {
      {"812 (VBoxHeadless) S 1 812 812 0 -1 4194304 1 0 0 0 5 6 0 0 20 0 3 0 77123 409600 100 "
       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n",
       77123},
      {"813 (a) 1 2 3 (b) R 1 812 812 0 -1 4194304 1 0 0 0 5 6 0 0 20 0 3 0 99 409600 100 "
       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n",
       99},
      {"814 (gone) Z 1 812 812 0 -1 4194304 1 0 0 0 5 6 0 0 20 0 3 0 555 0 0\n", 0},
      {"815 (reaped) X 1 812 812 0 -1 4194304 1 0 0 0 5 6 0 0 20 0 3 0 555 0 0\n", 0},
      {"816 (short) S 1 2 3\n", 0},
      {"817 no parentheses S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.start, stat_line_start_ticks(c.line)) << c.line;
}

TEST(ProcessIdentity, ALiveProcessIsItselfUntilItEnds) {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  const unsigned long long start = process_start_ticks(child);
  ASSERT_NE(0u, start);
  // Started after the test began, and not after now, on the same clock.
  EXPECT_LE(start, boot_clock_ticks());
  EXPECT_GE(start, process_start_ticks(getpid()));
  EXPECT_TRUE(is_same_process(child, start));
  // Another start at the same id: the id has gone to another process.
  EXPECT_FALSE(is_same_process(child, start + 1));
  EXPECT_FALSE(is_same_process(child, start - 1));
  EXPECT_FALSE(is_same_process(child, 0));  // never identified
  kill(child, SIGKILL);
  // Ended but not yet reaped (a zombie): already not the process it was.
  for (int i = 0; i < 500 && is_same_process(child, start); i++) sleep_seconds(0.01);
  EXPECT_FALSE(is_same_process(child, start));
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0u, process_start_ticks(child));
  EXPECT_FALSE(is_same_process(child, start));
  EXPECT_EQ(0u, process_start_ticks(0));
  EXPECT_EQ(0u, process_start_ticks(-1));
}

TEST(ProcessTable, RefusesGroupPids) {
  EXPECT_EQ(ERR_KILL, kill_process(0));
  EXPECT_EQ(ERR_KILL, kill_process(-1));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

TEST(ProcessTable, ProcessOfAnotherUserIsAlive) {
  // pid 1 belongs to root; probe it from a process that is not root.
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    _exit(process_alive(1) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Forks a process that burns `seconds`, writes one byte to `ready` and waits
// for ever.
pid_t fork_burner(double seconds, int ready) {
  pid_t pid = fork();
  if (pid == 0) {
    burn_cpu(seconds);
    char one = 1;
    if (write(ready, &one, 1) != 1) _exit(1);
    for (;;) pause();
  }
  return pid;
}

struct TREE_THREAD_ARGS {
  int ready;
};

// A second thread that starts a child of its own and stays, so the kernel
// lists that child under this thread and not under the main one.
void* tree_thread_main(void* raw) {
  fork_burner(0.1, static_cast<TREE_THREAD_ARGS*>(raw)->ready);
  for (;;) pause();
  return nullptr;
}

// A tree of four busy processes in a group of its own: the root (two
// threads), a child of its second thread, and a child with a grandchild of
// its main thread. Each writes a byte to `ready` once it has burnt its time.
pid_t spawn_busy_tree(int ready) {
  pid_t root = fork();
  if (root == 0) {
    setpgid(0, 0);
    static TREE_THREAD_ARGS args;
    args.ready = ready;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, tree_thread_main, &args) != 0) _exit(1);
    pid_t middle = fork();
    if (middle == 0) {
      fork_burner(0.1, ready);
      burn_cpu(0.1);
      char one = 1;
      if (write(ready, &one, 1) != 1) _exit(1);
      for (;;) pause();
    }
    burn_cpu(0.1);
    char one = 1;
    if (write(ready, &one, 1) != 1) _exit(1);
    for (;;) pause();
  }
  return root;
}

TEST(ProcessTable, TreeWalkAndFullScanGiveTheSameSum) {
  double walked = 0;
  if (!process_tree_cpu_time_by_children(getpid(), walked)) {
    GTEST_SKIP() << "this kernel lists no children under /proc/PID/task/TID/children";
  }
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t root = spawn_busy_tree(fds[1]);
  ASSERT_GT(root, 0);
  char byte;
  for (int i = 0; i < 4; i++) ASSERT_EQ(1, read(fds[0], &byte, 1));
  // The processes stop using CPU once they wait; the two scans around the
  // walk agree once none of them is still on its way into the wait.
  double before = -1, after = -2;
  for (int attempt = 0; attempt < 200 && before != after; attempt++) {
    before = process_tree_cpu_time_by_scan(root);
    ASSERT_TRUE(process_tree_cpu_time_by_children(root, walked));
    after = process_tree_cpu_time_by_scan(root);
    if (before != after) sleep_seconds(0.05);
  }
  EXPECT_DOUBLE_EQ(before, after);
  EXPECT_NEAR(before, walked, 1e-9);
  EXPECT_NEAR(walked, process_tree_cpu_time(root), 1e-9);
  // All four processes count, the second thread's child among them.
  EXPECT_GE(walked, 0.35);
  EXPECT_LT(walked, 30.0);
  kill(-root, SIGKILL);
  int status;
  waitpid(root, &status, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(ProcessTable, TreeWalkOfAMissingPidIsZero) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status;
  ASSERT_EQ(gone, waitpid(gone, &status, 0));
  double walked = -1;
  if (process_tree_cpu_time_by_children(gone, walked)) {
    EXPECT_EQ(0.0, walked);
  }
  EXPECT_EQ(0.0, process_tree_cpu_time_by_scan(gone));
}

// The stat state letter of a process ('S', 'T', ...), or 0.
char process_state(pid_t pid) {
  std::string line = gk_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A child that forks a sleeping grandchild and then sleeps itself.
pid_t spawn_family(pid_t* grandchild_out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    pid_t grand = fork();
    if (grand == 0) {
      for (;;) pause();
    }
    if (write(fds[1], &grand, sizeof grand) != sizeof grand) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  if (read(fds[0], grandchild_out, sizeof *grandchild_out) != sizeof *grandchild_out) *grandchild_out = -1;
  close(fds[0]);
  return child;
}

TEST(ProcessTable, DescendantsPausedResumedAndTerminated) {
  pid_t grand = -1;
  pid_t child = spawn_family(&grand);
  ASSERT_GT(child, 0);
  ASSERT_GT(grand, 0);

  std::vector<int> pids;
  list_descendants(getpid(), pids);
  EXPECT_EQ((std::vector<int>{child, grand}), pids);
  list_descendants(child, pids);
  EXPECT_EQ((std::vector<int>{grand}), pids);

  pause_descendants(false);
  for (int i = 0; i < 100 && (process_state(child) != 'T' || process_state(grand) != 'T'); i++) {
    sleep_seconds(0.01);
  }
  EXPECT_EQ('T', process_state(child));
  EXPECT_EQ('T', process_state(grand));
  pause_descendants(true);
  for (int i = 0; i < 100 && (process_state(child) == 'T' || process_state(grand) == 'T'); i++) {
    sleep_seconds(0.01);
  }
  EXPECT_NE('T', process_state(child));
  EXPECT_NE('T', process_state(grand));

  terminate_descendants(0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  // The grandchild is reparented once its parent dies; wait for it to vanish.
  for (int i = 0; i < 200 && process_alive(grand) && process_state(grand) != 'Z'; i++) sleep_seconds(0.01);
  EXPECT_TRUE(!process_alive(grand) || process_state(grand) == 'Z');
  list_descendants(getpid(), pids);
  EXPECT_TRUE(pids.empty());
  terminate_descendants(0);  // nothing left: does nothing
}

TEST(ProcessTable, TerminateWithChildPidEndsTheChildFirst) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  double start = wall_clock();
  terminate_descendants(child);
  EXPECT_LT(wall_clock() - start, 3.0);
  int status = 0;
  // terminate_descendants may already have reaped it while waiting.
  pid_t r = waitpid(child, &status, WNOHANG);
  EXPECT_TRUE(r == -1 || (r == child && WTERMSIG(status) == SIGTERM));
  EXPECT_FALSE(process_alive(child));
}

// ------------------------------------------------- other load, waits, spawns

TEST(ProcessTable, OtherProcessesLeaveOutTheJobPlatformNicedAndServices) {
  FakeProc proc;
  proc.add(10, stat_line(10, "job", 1, 100, 0));
  proc.add(11, stat_line(11, "job child", 10, 200, 0));
  proc.add(20, stat_line(20, "compiler", 1, 300, 100, 20, 7000, 5));
  proc.add(21, stat_line(21, "editor", 1, 1, 2, 20, 1000, 1));
  proc.add(30, stat_line(30, "niced", 1, 400, 0, 39));
  proc.add(31, stat_line(31, "VBoxSVC", 1, 500, 0));
  proc.add(32, stat_line(32, "VBoxXPCOMIPCD", 1, 600, 0));
  proc.add(33, stat_line(33, "zemlo-client", 1, 700, 0));
  PROCESS_TABLE table = proc.load();
  PROC_ENTRY job;
  job.pid = 10;
  add_job_processes(job, nullptr, table, nullptr);

  PROC_ENTRY other;
  other.user_seconds = 99;  // a stale total is replaced, not added to
  other.pid = 5;
  strcpy(other.name, "stale");
  other_processes_usage(other, table);
  EXPECT_DOUBLE_EQ(3.01, other.user_seconds);
  EXPECT_DOUBLE_EQ(1.02, other.kernel_seconds);
  EXPECT_DOUBLE_EQ(8000, other.virtual_bytes);
  EXPECT_DOUBLE_EQ(6.0 * getpagesize(), other.resident_bytes);
  EXPECT_EQ(0, other.pid);
  EXPECT_STREQ("", other.name);
}

TEST(ProcessCalls, WaitForExitGivesTheRawStatus) {
  pid_t exits = fork();
  if (exits == 0) _exit(7);
  int status = wait_for_exit(exits);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));

  pid_t killed = fork();
  if (killed == 0) {
    pause();
    _exit(0);
  }
  kill(killed, SIGKILL);
  status = wait_for_exit(killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));

  EXPECT_EQ(ERR_NOT_FOUND, wait_for_exit(exits)) << "reaped already";
  EXPECT_EQ(ERR_NOT_FOUND, wait_for_exit(1));
  EXPECT_EQ(ERR_NOT_FOUND, wait_for_exit(0));
  EXPECT_EQ(ERR_NOT_FOUND, wait_for_exit(-1));
}

volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

TEST(ProcessCalls, WaitForExitOutlastsAnAlarmEvery10ms) {
  int go[2];
  ASSERT_EQ(0, pipe(go));
  pid_t child = fork();
  if (child == 0) {
    char c;
    // Ends once the parent has seen alarms while waiting.
    if (read(go[0], &c, 1) != 1) _exit(3);
    _exit(5);
  }
  struct sigaction action, old_action;
  memset(&action, 0, sizeof action);
  action.sa_handler = count_alarm;  // no SA_RESTART: waitpid sees EINTR
  sigaction(SIGALRM, &action, &old_action);
  alarms = 0;
  struct itimerval every_10ms = {{0, 10000}, {0, 10000}}, off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &every_10ms, nullptr);
  // A second child releases the first one after a while, long after the
  // first alarms.
  pid_t releaser = fork();
  if (releaser == 0) {
    sleep_seconds(0.3);
    if (write(go[1], "x", 1) != 1) _exit(3);
    _exit(0);
  }
  int status = wait_for_exit(child);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  waitpid(releaser, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(5, WEXITSTATUS(status));
  EXPECT_GT(alarms, 0);
  close(go[0]);
  close(go[1]);
}

TEST(ProcessCalls, CpuSecondsOfAStatLine) {
  struct Case {
    std::string line;
    bool parses;
    double seconds;
  } cases[] = {
      {stat_line(42, "bash", 7, 250, 75), true, 3.25},
      {stat_line(42, "Web Content", 7, 10, 20), true, 0.3},
      {stat_line(42, "a) b (c", 7, 100, 0), true, 1.0},
      {stat_line(42, "x", 7, 0, 0), true, 0},
      {"42 (cut) S 1 1 1 0 -1 0 0 0 0 0 5", false, 0},
      {"no name here", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    double seconds = -1;
    EXPECT_EQ(c.parses, stat_line_cpu_seconds(c.line.c_str(), seconds)) << c.line;
    if (c.parses) {
      EXPECT_DOUBLE_EQ(c.seconds, seconds) << c.line;
    }
  }
}

TEST(ProcessCalls, PidCpuTimeOfAChildWhoseNameHasBlanksAndAParen) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "busy) x y");
    burn_cpu(0.3);
    if (write(ready[1], "x", 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  double seconds = pid_cpu_time(child);
  EXPECT_GE(seconds, 0.25);
  EXPECT_LT(seconds, 30.0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(0.0, pid_cpu_time(child)) << "gone";
  close(ready[0]);
  close(ready[1]);
}

TEST(ProcessCalls, OwnCpuTimeGrowsWithWork) {
  double before = -1, after = -1;
  ASSERT_EQ(0, own_cpu_time(before));
  burn_cpu(before + 0.2);
  ASSERT_EQ(0, own_cpu_time(after));
  EXPECT_GE(after - before, 0.19);
  // The stat file counts the same time in ticks of 1/100 second.
  EXPECT_NEAR(after, pid_cpu_time(getpid()), 0.1);
}

TEST(ProcessCalls, PriorityLevelsAndDayStart) {
  const int nice_of[] = {0, 19, 10, 0, -10, -16, 0};
  for (int level = 0; level < 7; level++) EXPECT_EQ(nice_of[level], priority_to_nice(level)) << level;
  EXPECT_EQ(0, priority_to_nice(-1));
  double start = day_start(), now = wall_clock();
  EXPECT_EQ(0.0, fmod(start, 86400));
  EXPECT_LE(start, now);
  EXPECT_GT(start, now - 86400);
}

TEST(ProcessCalls, GaussianPairsUseTwoDrawsAndKeepTheSecondValue) {
  // In a fresh process, so that no value is pending from earlier calls.
  pid_t child = fork();
  if (child == 0) {
    srand(777);
    int d1 = rand(), d2 = rand(), d3 = rand();
    double first, second;
    gaussian_pair(d1, d2, first, second);
    srand(777);
    bool ok = gaussian_random() == first && gaussian_random() == second;
    // The pair cost exactly two draws.
    _exit(ok && rand() == d3 ? 0 : 1);
  }
  int status = wait_for_exit(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ProcessCalls, GaussianPairIsFiniteAtTheEndsOfTheDraws) {
  struct Case {
    int u, v;
  } cases[] = {{0, 0}, {0, RAND_MAX}, {RAND_MAX, 0}, {RAND_MAX / 2, RAND_MAX / 4}};
  for (const Case& c : cases) {
    double a, b;
    gaussian_pair(c.u, c.v, a, b);
    EXPECT_TRUE(std::isfinite(a) && std::isfinite(b)) << c.u << " " << c.v;
    // Both values lie on the circle of radius sqrt(-2 ln u).
    double u = (c.u + 1.0) / (RAND_MAX + 1.0);
    EXPECT_NEAR(-2 * log(u), a * a + b * b, 1e-9);
  }
}

TEST(ProcessCalls, GaussianRandomIsStandardNormal) {
  srand(4242);
  const int n = 200000;
  double sum = 0, squares = 0;
  int within_one = 0;
  for (int i = 0; i < n; i++) {
    double x = gaussian_random();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    squares += x * x;
    if (fabs(x) < 1) within_one++;
  }
  double mean = sum / n, variance = squares / n - mean * mean;
  // Five standard errors: a wrong scale, offset or lost half fails by far.
  EXPECT_NEAR(0, mean, 5 / sqrt(n));
  EXPECT_NEAR(1, variance, 5 * sqrt(2.0 / n));
  EXPECT_NEAR(0.6827, static_cast<double>(within_one) / n, 0.005);
}

// The clock of spawn_program and wait_for_directory_lock: it moves only when
// they sleep.
using FakeWaitClock = gk_test::FakeSleepClock;

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWaitClock::reset(5000);
    previous_ = set_process_wait_env({FakeWaitClock::now, FakeWaitClock::sleep});
  }
  void TearDown() override {
    set_process_wait_env(previous_);
    FakeWaitClock::on_wait = nullptr;
  }
  gk_test::TempDir dir_{"gk-spawn"};

 private:
  PROCESS_WAIT_ENV previous_;
};

TEST_F(SpawnTest, WithoutWaitingRunsTheProgramInItsFolderWithoutAShell) {
  const char* name = "odd name; touch pwned $(id)";
  char* const argv[] = {const_cast<char*>("touch"), const_cast<char*>(name), nullptr};
  int pid = -5;
  ASSERT_EQ(0, spawn_program(dir_.path().c_str(), "/usr/bin/touch", 2, argv, 0, pid));
  ASSERT_GT(pid, 0);
  int status = wait_for_exit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(gk_test::path_exists(dir_.file(name)));
  EXPECT_FALSE(gk_test::path_exists(dir_.file("pwned")));
  EXPECT_TRUE(FakeWaitClock::waits.empty()) << "no wait was asked for";
}

TEST_F(SpawnTest, WaitingKeepsAProgramThatRuns) {
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  int pid = -5;
  ASSERT_EQ(0, spawn_program(nullptr, "/bin/sleep", 2, argv, 1, pid));
  EXPECT_EQ(std::vector<double>{3}, FakeWaitClock::waits);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));
  kill(pid, SIGKILL);
  int status = wait_for_exit(pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(SpawnTest, WaitingRefusesAProgramThatExitsAtOnce) {
  // The 3-second wait lasts here until the child has ended (without reaping
  // it), however slow the machine.
  FakeWaitClock::on_wait = [](size_t) {
    siginfo_t info;
    waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
  };
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  int pid = -5;
  EXPECT_EQ(ERR_EXEC, spawn_program(nullptr, "/bin/true", 1, argv, 1, pid));
  EXPECT_EQ(-5, pid) << "no pid for a program that is gone";
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the child was reaped";
  EXPECT_EQ(ECHILD, errno);
}

TEST_F(SpawnTest, WithoutWaitingAProgramThatExitsAtOnceIsLeftToTheCaller) {
  char* const argv[] = {const_cast<char*>("false"), nullptr};
  int pid = -5;
  ASSERT_EQ(0, spawn_program(nullptr, "/bin/false", 1, argv, 0, pid));
  int status = wait_for_exit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
}

TEST_F(SpawnTest, ProgramOrFolderMissing) {
  char* const argv[] = {const_cast<char*>("x"), nullptr};
  int pid = -5;
  EXPECT_EQ(ERR_EXEC, spawn_program(nullptr, dir_.file("no-such-program").c_str(), 1, argv, 0, pid));
  EXPECT_EQ(ERR_EXEC, spawn_program(dir_.file("no-folder").c_str(), "/bin/true", 1, argv, 0, pid));
  EXPECT_EQ(-5, pid);
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "no child left behind";
}

// A child process holding the directory lock until released.
pid_t hold_directory_lock(const std::string& dir, int release_fd) {
  int ready[2];
  EXPECT_EQ(0, pipe(ready));
  pid_t pid = fork();
  if (pid == 0) {
    int rc = lock_directory(dir.c_str());
    if (write(ready[1], &rc, sizeof rc) != sizeof rc) _exit(2);
    char c;
    if (read(release_fd, &c, 1) != 1) _exit(3);
    _exit(0);
  }
  int rc = 1;
  EXPECT_EQ(static_cast<ssize_t>(sizeof rc), read(ready[0], &rc, sizeof rc));
  EXPECT_EQ(0, rc) << "the holder could not take the lock";
  close(ready[0]);
  close(ready[1]);
  return pid;
}

TEST_F(SpawnTest, DirectoryLockWaitGivesUpAfterTheTimeout) {
  int release[2];
  ASSERT_EQ(0, pipe(release));
  pid_t holder = hold_directory_lock(dir_.path(), release[0]);
  EXPECT_EQ(ERR_ALREADY_RUNNING, wait_for_directory_lock(dir_.path().c_str(), 5));
  // One-second waits until more than 5 seconds have passed.
  EXPECT_EQ(std::vector<double>(6, 1.0), FakeWaitClock::waits);
  ASSERT_EQ(1, write(release[1], "x", 1));
  waitpid(holder, nullptr, 0);
  close(release[0]);
  close(release[1]);
}

TEST_F(SpawnTest, DirectoryLockWaitSucceedsOnceTheHolderEnds) {
  int release[2];
  ASSERT_EQ(0, pipe(release));
  pid_t holder = hold_directory_lock(dir_.path(), release[0]);
  FakeWaitClock::on_wait = [&](size_t n) {
    if (n != 2) return;
    EXPECT_EQ(1, write(release[1], "x", 1));
    waitpid(holder, nullptr, 0);
  };
  EXPECT_EQ(0, wait_for_directory_lock(dir_.path().c_str(), 60));
  EXPECT_EQ(2u, FakeWaitClock::waits.size());
  close(release[0]);
  close(release[1]);
  EXPECT_EQ(ERR_OPEN, wait_for_directory_lock(dir_.file("missing").c_str(), 0));
}

}  // namespace
