#include "support/process_table.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "support/base.h"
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
      {"", 16, 1, false, false},         // an empty name does not match %[^)]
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
    kill_process(burner);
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

}  // namespace
