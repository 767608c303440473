// The QEMU controller's operations against a scripted monitor on a real unix
// socket, with a sleeping child process of the test as "QEMU": what each
// operation sends, what it makes of each answer, and that a QEMU process
// record naming another process is never acted on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qemu/disk_images.h"
#include "qemu/qemu_vm.h"
#include "support/base.h"
#include "support/process_table.h"
#include "tests/common/test_util.h"

namespace {

using qemu::JSON;

const char kVm[] = "gk_vm";
const char kGreeting[] =
    R"({"QMP": {"version": {"qemu": {"micro": 2, "minor": 2, "major": 8}}, "capabilities": []}})";
// What QEMU answers savevm while the shared folder is mounted in the guest.
const char kNinePRefusal[] =
    "Error: Migration is disabled when VirtFS export path '/slot/shared' is mounted in the guest using "
    "mount_tag 'shared'\r\n";
const char kSilent[] = "";  // no answer at all

// A child of the test standing in for QEMU: it sleeps until it is killed.
class FAKE_QEMU {
 public:
  FAKE_QEMU() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~FAKE_QEMU() { end(); }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (reaped_) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  void end() {
    if (reaped_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// QEMU's monitor, scripted per command: each command gets the next of the
// answers listed for it (the last one again once they run out); an answer
// is the "return" value's JSON, or "error:<desc>" for a refusal, or kSilent
// for none. `events` are sent before the reply to the command they are
// listed for. Every command received is kept. A connection the controller
// drops is followed by the next one.
class SCRIPTED_MONITOR {
 public:
  SCRIPTED_MONITOR(const std::string& path, std::map<std::string, std::vector<std::string>> answers,
                   std::map<std::string, std::string> events = {})
      : answers_(std::move(answers)), events_(std::move(events)) {
    // The socket of the monitor before is still there, as QEMU's is.
    unlink(path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~SCRIPTED_MONITOR() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    const int conn = conn_.load();
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  // The commands received so far, qmp_capabilities left out.
  std::vector<JSON> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const JSON& c : commands()) names.push_back(qemu::string_member(c, "execute"));
    return names;
  }

 private:
  void send_line(int fd, const std::string& line) {
    const std::string text = line + "\r\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
  }
  std::string next_answer(const std::string& command) {
    auto it = answers_.find(command);
    if (it == answers_.end() || it->second.empty()) return "{}";
    size_t& used = used_[command];
    const std::string answer = it->second[used < it->second.size() ? used : it->second.size() - 1];
    ++used;
    return answer;
  }
  void answer(int fd, const JSON& request) {
    const std::string command = qemu::string_member(request, "execute");
    const std::string id = request.value("id", JSON()).dump();
    if (command == "qmp_capabilities") {
      send_line(fd, R"({"return": {}, "id": )" + id + "}");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(request);
    }
    auto event = events_.find(command);
    if (event != events_.end()) send_line(fd, event->second);
    const std::string text = next_answer(command);
    if (text == kSilent) return;
    if (text.rfind("error:", 0) == 0) {
      send_line(fd, JSON({{"error", {{"class", "GenericError"}, {"desc", text.substr(6)}}},
                          {"id", request["id"]}})
                        .dump());
    } else {
      send_line(fd, R"({"return": )" + text + R"(, "id": )" + id + "}");
    }
  }
  void serve_connection(int fd) {
    send_line(fd, kGreeting);
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      answer(fd, JSON::parse(line, nullptr, false));
      line.clear();
    }
  }
  void serve() {
    while (!stopping_) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      conn_ = fd;
      serve_connection(fd);
      conn_ = -1;
      close(fd);
    }
  }

  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::string> events_;
  std::map<std::string, size_t> used_;
  std::mutex mutex_;
  std::vector<JSON> commands_;
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// A slot holding the VM folder of a running "QEMU"; each controller made
// by attach() finds it through its process record, as a guestkeeper that
// restarts does, and meets the monitor afresh.
class QemuVmMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { gk_test::make_dirs(slot_.file(kVm)); }
  // A controller of the VM, told of `qemu` by a record with `start_ticks`.
  std::unique_ptr<qemu::QEMU_VM> attach(FAKE_QEMU& qemu, unsigned long long start_ticks) {
    std::unique_ptr<qemu::QEMU_VM> vm(new qemu::QEMU_VM);
    vm->machine_name = kVm;
    vm->disk_image_file = "job.vdi";
    vm->monitor_timeout = 2;
    vm->snapshot_timeout = 2;
    gk_test::write_file(vm->vm_file("qemu.pid"),
                        std::to_string(qemu.pid()) + " " + std::to_string(start_ticks) + "\n");
    EXPECT_EQ(vm->read_vm_pid(), 0);
    return vm;
  }
  std::unique_ptr<qemu::QEMU_VM> attach(FAKE_QEMU& qemu) {
    return attach(qemu, process_start_ticks(qemu.pid()));
  }
  std::string socket_path() const { return slot_.file(std::string(kVm) + "/qmp.sock"); }

  gk_test::ScopedSlot slot_{"gk-qemu-monitor"};
  FAKE_QEMU qemu_;
};

TEST_F(QemuVmMonitorTest, EachRunStateSetsTheFlagsTheDriverActsOn) {
  const struct {
    const char* status;
    bool online, suspended, crashed;
    const char* log_line;
  } cases[] = {
      {"running", true, false, false, "new = 'running'"},
      {"paused", true, true, false, "new = 'paused'"},
      {"prelaunch", true, true, false, "new = 'paused'"},
      {"shutdown", false, false, false, "It is in 'poweroff'."},
      {"internal-error", false, false, true, "new = 'aborted'"},
      {"guest-panicked", false, false, true, "new = 'aborted'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCRIPTED_MONITOR monitor(socket_path(), {{"query-status", {JSON({{"status", c.status}}).dump()}}});
    std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
    ::testing::internal::CaptureStderr();
    const int r = vm->refresh_state(true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << log;
    EXPECT_EQ(vm->is_online, c.online);
    EXPECT_EQ(vm->is_suspended, c.suspended);
    EXPECT_EQ(vm->is_crashed, c.crashed);
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_EQ(monitor.command_names(), std::vector<std::string>({"query-status"}));
  }
}

// The QEMU here is no child of the controller, as after a take-over: its
// exit status is unknown, so only the guest's SHUTDOWN event tells its end
// from a kill, which must end the job as a crash (194), not as a guest that
// powered off (0).
TEST_F(QemuVmMonitorTest, QemuGoneAfterTheGuestsShutdownIsNoCrashWithoutItIsOne) {
  const struct {
    bool shutdown_event;
    bool reported_gone;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown_event ? "with SHUTDOWN" : "without SHUTDOWN");
    FAKE_QEMU qemu;
    std::map<std::string, std::string> events;
    if (c.shutdown_event) {
      events["query-status"] =
          R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})";
    }
    SCRIPTED_MONITOR monitor(socket_path(), {{"query-status", {R"({"status": "running"})"}}}, events);
    std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu);
    ASSERT_EQ(vm->refresh_state(false), 0);
    EXPECT_TRUE(vm->is_online);
    qemu.end();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(vm->refresh_state(true), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm->is_online);
    EXPECT_EQ(vm->is_crashed, !c.shutdown_event);
    EXPECT_EQ(vm->last_reported_state, c.shutdown_event ? "poweroff" : "aborted");
    EXPECT_EQ(log.find("QEMU is no longer running") != std::string::npos, c.reported_gone) << log;
    // QEMU's record goes with it: no later pass takes its pid for QEMU.
    EXPECT_FALSE(gk_test::path_exists(vm->vm_file("qemu.pid")));
    EXPECT_EQ(monitor.command_names(), std::vector<std::string>({"query-status"}));
  }
}

std::vector<std::string> snapshot_requests(const std::vector<JSON>& commands);

// QEMU stops the guest on a failed disk write (the slot's disk full): the
// pass fails, so that the job exits to run again later with its VM and disk
// kept, rather than ending as a crashed guest.
TEST_F(QemuVmMonitorTest, AGuestStoppedOnADiskErrorIsNoCrashButAFailedPass) {
  SCRIPTED_MONITOR monitor(socket_path(),
                           {{"query-status", {R"({"status": "io-error", "running": false})"}}});
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
  ::testing::internal::CaptureStderr();
  const int r = vm->refresh_state(true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, ERR_WRITE) << log;
  EXPECT_FALSE(vm->is_crashed);
  EXPECT_NE(log.find("QEMU stopped the guest on a disk error"), std::string::npos) << log;
  EXPECT_TRUE(qemu_.alive());
}

// A QEMU whose process is stopped answers nothing, though its socket takes
// connections: it is known from /proc before any wait, is asked nothing,
// and is killed at power-off rather than asked to quit.
TEST_F(QemuVmMonitorTest, AStoppedQemuProcessIsKnownAtOnceAndKilled) {
  SCRIPTED_MONITOR monitor(socket_path(), {{"query-status", {R"({"status": "running"})"}}});
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
  vm->monitor_timeout = 60;
  vm->snapshot_timeout = 60;
  ASSERT_EQ(kill(qemu_.pid(), SIGSTOP), 0);
  // The stop is seen in /proc once the signal is delivered.
  for (int i = 0; i < 200 && !process_stopped(qemu_.pid()); ++i) sleep_seconds(0.01);
  ::testing::internal::CaptureStderr();
  const int refreshed = vm->refresh_state(true);
  const int snapshot = vm->take_snapshot(60);
  const int off = vm->power_off_vm();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refreshed, ERR_TIMEOUT) << log;
  EXPECT_EQ(snapshot, ERR_TIMEOUT) << log;
  EXPECT_EQ(off, 0) << log;
  EXPECT_EQ(1, gk_test::occurrences(log, "QEMU's process is stopped")) << log;
  EXPECT_TRUE(monitor.commands().empty()) << "a stopped QEMU was asked to " << monitor.command_names()[0];
  EXPECT_FALSE(qemu_.alive());
}

// A QEMU that does not answer savevm costs that one wait: no disk-only
// snapshot follows on the same silent monitor, the reason is not empty, and
// the quit's save does not wait a second time either.
TEST_F(QemuVmMonitorTest, ASilentQemuCostsOneWaitAndGivesAReason) {
  gk_test::write_file(slot_.file(std::string(kVm) + "/checkpoints.txt"), "zemlo_30 memory\n");
  SCRIPTED_MONITOR monitor(socket_path(), {{"human-monitor-command", {kSilent}}});
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
  vm->snapshot_timeout = 0.5;
  ::testing::internal::CaptureStderr();
  const int r = vm->take_snapshot(60);
  const int saved = vm->save_vm();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, ERR_TIMEOUT) << log;
  EXPECT_EQ(saved, 0) << log;
  EXPECT_EQ(snapshot_requests(monitor.commands()), std::vector<std::string>({"savevm zemlo_60"}));
  EXPECT_EQ(log.find("()"), std::string::npos) << log;
  EXPECT_NE(log.find("the snapshot could not be taken (timeout)"), std::string::npos) << log;
  EXPECT_EQ(gk_test::read_file(vm->vm_file("checkpoints.txt")), "zemlo_30 memory\n");
  EXPECT_FALSE(qemu_.alive());
}

TEST_F(QemuVmMonitorTest, AMonitorThatStopsAnsweringEndsThePassWithATimeOut) {
  SCRIPTED_MONITOR monitor(socket_path(), {{"query-status", {R"({"status": "running"})", kSilent}}});
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
  vm->monitor_timeout = 0.3;
  ASSERT_EQ(vm->refresh_state(false), 0);
  ::testing::internal::CaptureStderr();
  const int r = vm->refresh_state(true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, ERR_TIMEOUT);
  EXPECT_NE(log.find("QEMU's monitor does not answer"), std::string::npos) << log;
  // The state stays what was last seen: a silent monitor is not a crash.
  EXPECT_TRUE(vm->is_online);
  EXPECT_FALSE(vm->is_crashed);
  EXPECT_TRUE(qemu_.alive());
}

TEST_F(QemuVmMonitorTest, PauseAndResumeChangeTheStateOnlyWhenQemuAgrees) {
  const struct {
    bool pause;
    const char* answer;
    int result;
    bool suspended_after;
  } cases[] = {
      {true, "{}", 0, true},
      {true, "error:cannot stop now", ERR_QMP, false},
      {false, "{}", 0, false},
      {false, "error:Resetting the Virtual Machine is required", ERR_QMP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const char* command = c.pause ? "stop" : "cont";
    SCRIPTED_MONITOR monitor(socket_path(), {{command, {c.answer}}});
    std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
    vm->is_suspended = !c.pause;
    ::testing::internal::CaptureStderr();
    const int r = c.pause ? vm->pause_vm() : vm->resume_vm();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << log;
    EXPECT_EQ(vm->is_suspended, c.suspended_after);
    EXPECT_EQ(monitor.command_names(), std::vector<std::string>({command}));
  }
}

TEST_F(QemuVmMonitorTest, TheLinkIsSetOnTheGuestsCardAndRecordedOnlyWhenSet) {
  const struct {
    bool enable;
    const char* answer;
    int result;
    bool cut_after;
  } cases[] = {
      {false, "{}", 0, true},
      {true, "{}", 0, false},
      {false, "error:Device 'nic0' not found", ERR_QMP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enable ? "up " : "down ") + c.answer);
    SCRIPTED_MONITOR monitor(socket_path(), {{"set_link", {c.answer}}});
    std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
    vm->is_network_cut = c.enable;
    ::testing::internal::CaptureStderr();
    const int r = vm->switch_network_cable(c.enable);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(vm->is_network_cut, c.cut_after);
    const std::vector<JSON> sent = monitor.commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["execute"], "set_link");
    EXPECT_EQ(sent[0]["arguments"], JSON({{"name", "nic0"}, {"up", c.enable}}));
  }
}

// The human monitor's command lines and the drive commands' devices, in
// the order sent.
std::vector<std::string> snapshot_requests(const std::vector<JSON>& commands) {
  std::vector<std::string> lines;
  for (const JSON& c : commands) {
    const JSON arguments = c.value("arguments", JSON::object());
    if (c["execute"] == "human-monitor-command") {
      lines.push_back(qemu::string_member(arguments, "command-line"));
    } else {
      lines.push_back(qemu::string_member(c, "execute") + " " + qemu::string_member(arguments, "device") +
                      " " + qemu::string_member(arguments, "name"));
    }
  }
  return lines;
}

TEST_F(QemuVmMonitorTest, ACheckpointHoldsTheMemoryWhenQemuAllowsItTheDisksOtherwise) {
  const struct {
    const char* savevm_output;
    bool iso;
    std::vector<std::string> requests;
    const char* record;
  } cases[] = {
      {"", false, {"savevm zemlo_60"}, "zemlo_60 memory\n"},
      {kNinePRefusal,
       false,
       {"savevm zemlo_60", "blockdev-snapshot-internal-sync disk0 zemlo_60"},
       "zemlo_60 disk\n"},
      // With ISO contextualisation the cache disk is the only one written.
      {kNinePRefusal,
       true,
       {"savevm zemlo_60", "blockdev-snapshot-internal-sync disk1 zemlo_60"},
       "zemlo_60 disk\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    gk_test::remove_tree(slot_.file(std::string(kVm) + "/checkpoints.txt"));
    SCRIPTED_MONITOR monitor(socket_path(), {{"human-monitor-command", {JSON(c.savevm_output).dump()}}});
    std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
    vm->enable_isocontextualization = c.iso;
    vm->enable_cache_disk = c.iso;
    vm->iso_image_file = "context.iso";
    ::testing::internal::CaptureStderr();
    const int r = vm->take_snapshot(60.4);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << log;
    EXPECT_EQ(snapshot_requests(monitor.commands()), c.requests);
    EXPECT_EQ(gk_test::read_file(vm->vm_file("checkpoints.txt")), c.record);
    EXPECT_NE(log.find("Checkpoint completed."), std::string::npos) << log;
  }
}

TEST_F(QemuVmMonitorTest, ARefusedSnapshotLeavesNoCheckpointAndItsCodeComesBack) {
  gk_test::write_file(slot_.file(std::string(kVm) + "/checkpoints.txt"), "zemlo_30 memory\n");
  SCRIPTED_MONITOR monitor(socket_path(),
                           {{"human-monitor-command", {JSON(kNinePRefusal).dump()}},
                            {"blockdev-snapshot-internal-sync", {"error:No space left on device"}}});
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
  ::testing::internal::CaptureStderr();
  const int r = vm->take_snapshot(60);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, ERR_QMP);
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  // The checkpoint before stays the one to restore: it is neither dropped
  // nor pruned for a snapshot that does not exist.
  EXPECT_EQ(gk_test::read_file(vm->vm_file("checkpoints.txt")), "zemlo_30 memory\n");
  EXPECT_EQ(snapshot_requests(monitor.commands()),
            std::vector<std::string>({"savevm zemlo_60", "blockdev-snapshot-internal-sync disk0 zemlo_60"}));
}

TEST_F(QemuVmMonitorTest, PruningKeepsTheNewestAndDeletesEachOlderOneAsItWasTaken) {
  // QEMU's listing of disk0's snapshots (query-block).
  const auto holding = [](std::vector<std::string> names) {
    JSON snapshots = JSON::array();
    for (const std::string& name : names) snapshots.push_back({{"name", name}, {"id", "1"}});
    return JSON::array({{{"device", "disk0"}, {"inserted", {{"image", {{"snapshots", snapshots}}}}}}}).dump();
  };
  const std::string refused =
      "error:Snapshot with id 'null' and name 'zemlo_20' does not exist on device 'disk0'";
  const struct {
    const char* name;
    bool delvm_refused;
    std::vector<std::string> drive_deletions;  // the answers, in turn
    std::string listing;
    int result;
    const char* kept;
    std::vector<std::string> requests;
  } cases[] = {
      {"each deleted",
       false,
       {"{}"},
       "{}",
       0,
       "zemlo_30 memory\n",
       {"delvm zemlo_10", "blockdev-snapshot-delete-internal-sync disk0 zemlo_20"}},
      // A deletion that failed stays listed, so that a later prune tries again.
      {"refused, the disks not listed",
       true,
       {refused},
       "{}",
       ERR_QMP,
       "zemlo_10 memory\nzemlo_20 disk\nzemlo_30 memory\n",
       {"delvm zemlo_10", "query-block  ", "blockdev-snapshot-delete-internal-sync disk0 zemlo_20",
        "query-block  "}},
      // An earlier run was killed after deleting them, before it struck them
      // from the list: the list is mended, not failed on forever.
      {"deleted already",
       true,
       {refused},
       holding({"zemlo_30"}),
       0,
       "zemlo_30 memory\n",
       {"delvm zemlo_10", "query-block  ", "blockdev-snapshot-delete-internal-sync disk0 zemlo_20",
        "query-block  "}},
      {"still held: deleted from the disk that holds it",
       true,
       {"{}", refused, "{}"},
       holding({"zemlo_10", "zemlo_20", "zemlo_30"}),
       0,
       "zemlo_30 memory\n",
       {"delvm zemlo_10", "query-block  ", "blockdev-snapshot-delete-internal-sync disk0 zemlo_10",
        "blockdev-snapshot-delete-internal-sync disk0 zemlo_20", "query-block  ",
        "blockdev-snapshot-delete-internal-sync disk0 zemlo_20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gk_test::write_file(slot_.file(std::string(kVm) + "/checkpoints.txt"),
                        "zemlo_10 memory\nzemlo_20 disk\nzemlo_30 memory\n");
    SCRIPTED_MONITOR monitor(socket_path(),
                             {{"human-monitor-command",
                               {c.delvm_refused ? JSON("Error: Snapshot not found").dump() : "\"\""}},
                              {"blockdev-snapshot-delete-internal-sync", c.drive_deletions},
                              {"query-block", {c.listing}}});
    std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
    ::testing::internal::CaptureStderr();
    const int r = vm->prune_snapshots(false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << log;
    EXPECT_EQ(snapshot_requests(monitor.commands()), c.requests);
    EXPECT_EQ(gk_test::read_file(vm->vm_file("checkpoints.txt")), c.kept);
  }
}

// With QEMU not running the disks are listed by qemu-img: a record of a
// snapshot the disk no longer holds is struck off, one it holds is deleted.
TEST_F(QemuVmMonitorTest, APruneWithQemuStoppedMendsARecordOfASnapshotAlreadyDeleted) {
  qemu::QEMU_VM vm;
  vm.machine_name = kVm;
  vm.disk_image_file = "job.vdi";
  const std::string disk = vm.vm_file("disk.qcow2");
  std::string note;
  ASSERT_EQ(0, qemu::run_tool({"qemu-img", "create", "-q", "-f", "qcow2", disk, "16M"}, note, 30)) << note;
  for (const char* name : {"zemlo_20", "zemlo_30"}) {
    ASSERT_EQ(0, qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::CREATE, name, disk, note)) << note;
  }
  gk_test::write_file(vm.vm_file("checkpoints.txt"), "zemlo_10 disk\nzemlo_20 disk\nzemlo_30 disk\n");
  ::testing::internal::CaptureStderr();
  const int r = vm.prune_snapshots(false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0) << log;
  EXPECT_EQ(gk_test::read_file(vm.vm_file("checkpoints.txt")), "zemlo_30 disk\n");
  EXPECT_NE(log.find("snapshot 'zemlo_10' was already deleted"), std::string::npos) << log;
  std::vector<std::string> names;
  ASSERT_EQ(0, qemu::offline_disk_snapshot_names(disk, names, note)) << note;
  EXPECT_EQ(names, std::vector<std::string>({"zemlo_30"}));
  EXPECT_NE(0, qemu::offline_disk_snapshot_names(vm.vm_file("absent.qcow2"), names, note));
}

// QEMU runs but its record is gone: the restart asks the monitor's QEMU its
// name and takes the process at the socket's other end (here the test's own,
// which serves the scripted monitor) for the VM's only when the name is the
// VM's; its record is written again. Nothing is signalled either way.
TEST_F(QemuVmMonitorTest, AMissingProcessRecordIsFoundAgainOnTheVmsOwnMonitor) {
  const struct {
    const char* name;
    int result;
  } cases[] = {{kVm, 0}, {"another_vm", ERR_NOT_FOUND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCRIPTED_MONITOR monitor(socket_path(), {{"query-name", {JSON({{"name", c.name}}).dump()}}});
    qemu::QEMU_VM vm;
    vm.machine_name = kVm;
    vm.monitor_timeout = 2;
    ::testing::internal::CaptureStderr();
    const int r = vm.read_vm_pid();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << log;
    EXPECT_EQ(monitor.command_names(), std::vector<std::string>({"query-name"}));
    const std::string record = vm.vm_file("qemu.pid");
    if (c.result == 0) {
      EXPECT_EQ(vm.vm_process_id, getpid());
      EXPECT_TRUE(vm.vm_process_known());
      EXPECT_EQ(gk_test::read_file(record),
                std::to_string(getpid()) + " " + std::to_string(process_start_ticks(getpid())) + "\n");
      ASSERT_EQ(0, unlink(record.c_str()));
    } else {
      EXPECT_EQ(vm.vm_process_id, 0);
      EXPECT_FALSE(gk_test::path_exists(record));
    }
  }
}

TEST_F(QemuVmMonitorTest, AProcessRecordWhoseStartTimeDiffersIsNeverActedOn) {
  SCRIPTED_MONITOR monitor(socket_path(), {{"query-status", {R"({"status": "running"})"}}});
  // The pid is the sleeping child's, but the start time is not: the pid has
  // gone to another process since QEMU ran under it.
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_, process_start_ticks(qemu_.pid()) + 1);
  EXPECT_FALSE(vm->vm_process_known());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vm->refresh_state(true), 0);
  EXPECT_EQ(vm->power_off_vm(), 0);
  EXPECT_EQ(vm->pause_vm(), ERR_CONNECT);
  vm->tear_down();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(vm->is_online);
  EXPECT_TRUE(qemu_.alive()) << "the process was signalled";
  EXPECT_TRUE(monitor.commands().empty()) << "the monitor of a QEMU that is gone was spoken to";
}

// What `guestkeeper --status` and a kept failed VM's log lines show come from
// the VM folder's records alone: the monitor, which serves the job, is never
// spoken to, and a pid record naming another process is no running QEMU.
TEST_F(QemuVmMonitorTest, TheStatusViewAndTheKeptVmLinesReadTheFolderNotTheMonitor) {
  SCRIPTED_MONITOR monitor(socket_path(), {{"query-status", {R"({"status": "running"})"}}});
  gk_test::write_file(slot_.file(std::string(kVm) + "/machine.txt"), "built\n");
  gk_test::write_file(slot_.file(std::string(kVm) + "/checkpoints.txt"), "zemlo_30 memory\nzemlo_60 disk\n");
  gk_test::write_file(slot_.file(std::string(kVm) + "/qemu.log"), "");
  std::unique_ptr<qemu::QEMU_VM> vm = attach(qemu_);
  VM_STATUS_VIEW view;
  vm->read_status_view(view);
  EXPECT_TRUE(view.exists);
  EXPECT_EQ(view.state, "");
  EXPECT_EQ(view.vm_pid, qemu_.pid());
  EXPECT_TRUE(view.vm_running);
  EXPECT_EQ(view.snapshots,
            (std::vector<std::string>{"zemlo_30 (memory and disks)", "zemlo_60 (disks only)"}));
  EXPECT_EQ(view.log_files, std::vector<std::string>{vm->vm_file("qemu.log")});
  EXPECT_STREQ(vm->hypervisor_option_name(), "qemu");

  ::testing::internal::CaptureStderr();
  vm->log_kept_vm();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("  Look inside: the VM folder " + vm->vm_file("")), std::string::npos) << lines;
  EXPECT_NE(lines.find("  QEMU still runs (process " + std::to_string(qemu_.pid()) + ")"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("  Remove it: rm -r " + vm->vm_file("")), std::string::npos) << lines;

  std::unique_ptr<qemu::QEMU_VM> other = attach(qemu_, process_start_ticks(qemu_.pid()) + 1);
  VM_STATUS_VIEW stale;
  other->read_status_view(stale);
  EXPECT_FALSE(stale.vm_running);
  ::testing::internal::CaptureStderr();
  other->log_kept_vm();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("QEMU still runs"), std::string::npos);
  EXPECT_TRUE(monitor.commands().empty()) << "the monitor was spoken to";
  EXPECT_TRUE(qemu_.alive());
}

}  // namespace
