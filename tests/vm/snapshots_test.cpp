#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/vm/standin_vm_helpers.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"
#include "vm/vbm_output.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vm_test::FakeVbmEnv;

// Each child is indented below its parent, so the oldest snapshot stands first and the newest
// last, where the asterisk marks it as current. Pruning is expected to work through this text from
// the bottom: 33333333, then 22222222, then 11111111.
const char kThreeSnapshots[] =
    "   Name: zemlo_600 (UUID: 11111111-0000-0000-0000-000000000001)\n"
    "      Name: zemlo_1200 (UUID: 22222222-0000-0000-0000-000000000002)\n"
    "         Name: zemlo_1800 (UUID: 33333333-0000-0000-0000-000000000003) *\n";

// Commands are compared as whole strings, so the blank after the closing quote belongs to the
// expected text.
std::string delete_command(const std::string& uuid) {
  return "VBoxManage -q snapshot \"zemlo_job\" delete \"" + uuid + "\" ";
}

// The controller holds a plain pointer to env, so env is declared before vm and is destroyed after
// it.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    vm.machine_name = "zemlo_job";
    vm.target_vm = "zemlo_job";
    vm.vbm_env = &env;
  }
  vm_test::ScopedSlot slot;
  FakeVbmEnv env;
  vboxmanage::VBOX_VM vm;
};

// A complete checkpoint of a running VM. The current snapshot, 33333333, is spared, and the two
// older ones go newest first.
TEST_F(SnapshotTest, TakePausesSnapshotsResumesAndPrunes) {
  // A reply is chosen by text found in the command. The pause, take, resume and delete commands
  // have no reply set here and count as successes.
  env.on("snapshot \"zemlo_job\" list", kThreeSnapshots);
  env.on("showvminfo", "VMState=\"running\"\n");
  vm_test::StderrCapture capture;
  // The name holds the whole seconds: 1800.99 is zemlo_1800, the current one
  // of the list.
  EXPECT_EQ(vm.take_snapshot(1800.99), 0);
  // The order matters: the VM is paused only for the take itself and resumed before the state
  // query, the list and the deletes, so slow cleanup does not hold up the guest. The list comes
  // before any delete because it proves that the new snapshot exists.
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q controlvm \"zemlo_job\" pause",
                                        "VBoxManage -q snapshot \"zemlo_job\" take zemlo_1800",
                                        "VBoxManage -q controlvm \"zemlo_job\" resume",
                                        "VBoxManage -q showvminfo \"zemlo_job\" --machinereadable ",
                                        "VBoxManage -q snapshot \"zemlo_job\" list ",
                                        delete_command("22222222-0000-0000-0000-000000000002"),
                                        delete_command("11111111-0000-0000-0000-000000000001")));
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("Creating new snapshot for VM."));
  EXPECT_THAT(log, HasSubstr("Checkpoint completed."));
}

// The client has the job suspended: the VM is paused already and stays so.
TEST_F(SnapshotTest, TakeOfAPausedVmNeitherPausesNorResumesIt) {
  env.on("snapshot \"zemlo_job\" list", kThreeSnapshots);
  env.on("showvminfo", "VMState=\"paused\"\n");
  // This flag, set before the call, is what tells the controller that the pause is not its own and
  // must not be undone.
  vm.is_suspended = true;
  EXPECT_EQ(vm.take_snapshot(1800), 0);
  // An empty result rules out both pause and resume, since both are controlvm commands.
  EXPECT_TRUE(env.commands_with("controlvm").empty());
  EXPECT_EQ(env.commands_with("take zemlo_1800").size(), 1u);
  EXPECT_TRUE(vm.is_suspended);
}

// When the take fails, the method returns before the resume and before the list: the VM stays
// paused, is_suspended says so, and no older snapshot is touched.
TEST_F(SnapshotTest, FailedTakeLeavesVmPaused) {
  env.on(" take ", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  // The code is taken from the hexadecimal number in the error text. 0x80004005 is too large for a
  // positive int, so the expected value is cast to the negative int that the controller returns.
  EXPECT_EQ(vm.take_snapshot(3600.7), static_cast<int>(0x80004005u));
  EXPECT_TRUE(env.commands_with("resume").empty());
  EXPECT_TRUE(env.commands_with(" list").empty());
  EXPECT_TRUE(vm.is_suspended);
  // Taking is retried: a snapshot is worth five more attempts.
  EXPECT_EQ(env.commands_with("take zemlo_3600").size(), 6u);
}

// A take that reported nothing wrong counts only when the list then shows
// its snapshot as the current one; otherwise nothing is deleted, "Checkpoint
// completed." is not logged, and the driver hears of a failure.
TEST_F(SnapshotTest, TakeWhoseSnapshotIsNotCurrentIsNoCheckpoint) {
  // The take at 2400.5 must yield zemlo_2400 with the asterisk. In the second row the current one
  // is zemlo_1800, in the third the new name is listed but zemlo_600 is current, and in the last
  // zemlo_24000 merely begins with the wanted name, so names have to be compared whole.
  struct Case {
    const char* name;
    const char* list;
  } cases[] = {
      {"no snapshot at all", "This machine does not have any snapshots\n"},
      {"only the older ones", kThreeSnapshots},
      {"new one listed but not current",
       "   Name: zemlo_600 (UUID: 11111111-0000-0000-0000-000000000001) *\n"
       "      Name: zemlo_2400 (UUID: 44444444-0000-0000-0000-000000000004)\n"},
      {"a name that only starts like it",
       "   Name: zemlo_24000 (UUID: 55555555-0000-0000-0000-000000000005) *\n"},
  };
  for (const Case& c : cases) {
    FakeVbmEnv list_env;
    list_env.on(" list", c.list);
    list_env.on("showvminfo", "VMState=\"running\"\n");
    vm.vbm_env = &list_env;
    // Reset so that each row starts as a running VM, whatever the failed checkpoint before it left
    // in the flag.
    vm.is_suspended = false;
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.take_snapshot(2400.5), ERR_NOT_FOUND) << c.name;
    // A single attempt: the retries are for a take that reports an error, not for one whose
    // snapshot is missing afterwards.
    EXPECT_EQ(list_env.commands_with("take zemlo_2400").size(), 1u) << c.name;
    EXPECT_TRUE(list_env.commands_with(" delete ").empty()) << c.name;
    const std::string log = capture.text();
    EXPECT_THAT(log, Not(HasSubstr("Checkpoint completed."))) << c.name;
    EXPECT_THAT(log, HasSubstr("zemlo_2400 is not the VM's current snapshot")) << c.name;
  }
}

// Both settings walk the same list in the same direction; delete_all only decides whether the
// current snapshot, met first, is deleted or passed over.
TEST_F(SnapshotTest, PruneNewestFirstKeepingCurrent) {
  struct Case {
    bool delete_all;
    std::vector<std::string> deleted;
  } cases[] = {
      {false,
       {delete_command("22222222-0000-0000-0000-000000000002"),
        delete_command("11111111-0000-0000-0000-000000000001")}},
      {true,
       {delete_command("33333333-0000-0000-0000-000000000003"),
        delete_command("22222222-0000-0000-0000-000000000002"),
        delete_command("11111111-0000-0000-0000-000000000001")}},
  };
  for (const Case& c : cases) {
    FakeVbmEnv list_env;
    list_env.on(" list", kThreeSnapshots);
    vm.vbm_env = &list_env;
    EXPECT_EQ(vm.prune_snapshots(c.delete_all), 0);
    // Comparing the whole vectors checks the order of the deletes as well as their number.
    EXPECT_EQ(list_env.commands_with(" delete "), c.deleted) << "delete_all " << c.delete_all;
  }
}

TEST_F(SnapshotTest, NoSnapshotsEndsTheWalk) {
  // Lines above the marker are never reached.
  env.on(" list",
         "   Name: old (UUID: 99999999-0000-0000-0000-000000000009)\n"
         "This machine does not have any snapshots\n");
  EXPECT_EQ(vm.prune_snapshots(true), 0);
  // The one recorded command is the list itself, so the entry above the marker was not deleted
  // although delete_all was set.
  EXPECT_EQ(env.commands.size(), 1u);
}

// With the current snapshot kept, 22222222 is the first to be deleted. Its failure ends the walk,
// 11111111 is not tried, and the code 0x80bb0007 comes back as VBM_SESSION_LOCKED.
TEST_F(SnapshotTest, FailedDeleteStopsPruning) {
  env.on(" list", kThreeSnapshots);
  env.on("delete \"22222222", "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
  env.on("delete \"11111111", "");
  EXPECT_EQ(vm.prune_snapshots(false), vboxmanage::VBM_SESSION_LOCKED);
  EXPECT_TRUE(env.commands_with("delete \"11111111").empty());
}

// Without a list there is nothing to choose from: the list's own error code is returned, after one
// attempt and with no delete.
TEST_F(SnapshotTest, FailedListIsReturned) {
  env.on(" list", "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
  EXPECT_EQ(vm.prune_snapshots(false), static_cast<int>(0x80bb0001u));
  EXPECT_EQ(env.commands.size(), 1u);
}

// The UUID is cut out of command output and put between double quotes in a shell line. A quote, a
// dollar sign or a backquote keeps its meaning there, so each must gain a backslash: a" becomes
// a\" and $HOME becomes \$HOME, which leaves the whole text one argument.
TEST_F(SnapshotTest, UuidFromOutputCannotLeaveItsQuotes) {
  env.on(" list", "   Name: x (UUID: a\"; touch pwned; \"$HOME`id`)\n");
  EXPECT_EQ(vm.prune_snapshots(true), 0);
  EXPECT_THAT(env.commands_with(" delete "),
              ElementsAre("VBoxManage -q snapshot \"zemlo_job\" delete \"a\\\"; touch pwned; "
                          "\\\"\\$HOME\\`id\\`\" "));
}

TEST_F(SnapshotTest, RestoreCurrent) {
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.revert_to_snapshot(), 0);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q snapshot \"zemlo_job\" restorecurrent "));
  EXPECT_THAT(capture.text(), HasSubstr("Restore completed."));

  // Nothing here says that the VM lacks a snapshot, so the restore's own code is returned. Unlike
  // a take, a failed restore is not repeated.
  FakeVbmEnv failing;
  failing.on("restorecurrent", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  vm.vbm_env = &failing;
  EXPECT_EQ(vm.revert_to_snapshot(), static_cast<int>(0x80004005u));
  EXPECT_EQ(failing.commands_with("restorecurrent").size(), 1u);
}

// A failed restore of a VM that VirtualBox says has no snapshot starts the
// VM from its disk; any other answer keeps the failure.
TEST_F(SnapshotTest, FailedRestoreGoesOnOnlyWhenTheVmHasNoSnapshot) {
  // The restore fails in the same way in each row, so the result depends on the list's answer
  // alone.
  const char kNotFound[] =
      "VBoxManage: error: Could not find a current snapshot of the machine 'zemlo_job'\n"
      "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n";
  // Only the explicit statement that there are no snapshots turns the failure into 0. A failed or
  // silent list proves nothing, and the restore's code is returned then, not the list's E_FAIL.
  struct Case {
    const char* name;
    const char* list;
    int expected;
  } cases[] = {
      {"none", "This machine does not have any snapshots\n", 0},
      {"one there", "   Name: zemlo_600 (UUID: 11111111-0000-0000-0000-000000000001) *\n",
       static_cast<int>(0x80bb0001u)},
      {"list failed", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n",
       static_cast<int>(0x80bb0001u)},
      {"list says nothing", "", static_cast<int>(0x80bb0001u)},
  };
  for (const Case& c : cases) {
    FakeVbmEnv restore_env;
    restore_env.on("restorecurrent", kNotFound);
    restore_env.on(" list", c.list);
    vm.vbm_env = &restore_env;
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.revert_to_snapshot(), c.expected) << c.name;
    EXPECT_EQ(restore_env.commands_with(" list").size(), 1u) << c.name;
    // Ties the message to the result: it must be logged when 0 is returned and be absent
    // otherwise.
    EXPECT_EQ(capture.text().find("starts afresh from its disk") != std::string::npos, c.expected == 0)
        << c.name;
    // Holds for the row that returns 0 too, since the VM goes on from its disk and nothing was
    // restored.
    EXPECT_THAT(capture.text(), Not(HasSubstr("Restore completed."))) << c.name;
  }
}

// Both calls report success, so a caller needs no special case when checkpoints are off; no
// command is sent and nothing is logged.
TEST_F(SnapshotTest, DisabledCheckpointsDoNothing) {
  vm.disable_automatic_checkpoints = true;
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.take_snapshot(100), 0);
  EXPECT_EQ(vm.revert_to_snapshot(), 0);
  EXPECT_TRUE(env.commands.empty());
  EXPECT_EQ(capture.text(), "");
}

}  // namespace

// Over the VBoxManage stand-in.
class StandinSnapshots : public ::testing::Test {
 protected:
  // The VM must be registered before the controller can bring it up. The steps are in SetUp
  // because a fatal assertion cannot be used in a constructor.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(vm_test::create_standin_vm(session, "run 600 cpu=0\n", error)) << error;
    vm_test::point_controller_at_standin(vm);
    ASSERT_EQ(vm.bring_up(false), 0);
  }
  // The VM's process does not end with the controller object, so it is powered off here. The
  // result is dropped because a test may already have left the VM not running.
  void TearDown() override { (void)vm.power_off_vm(); }
  std::vector<vboxmanage::SNAPSHOT_ENTRY> snapshots() {
    const gk_test::RunResult r =
        gk_test::run_program({"VBoxManage", "-q", "snapshot", vm_test::kStandinVm, "list"});
    return vboxmanage::parse_snapshot_list(r.out);
  }

  vm_test::StandinSession session;
  vboxmanage::VBOX_VM vm;
};

// Each take prunes what came before it: the second deletes zemlo_100 and the third zemlo_200,
// which leaves zemlo_300 alone and current.
TEST_F(StandinSnapshots, TakeKeepsOnlyTheNewestAndRestoreBringsItBack) {
  ASSERT_EQ(vm.take_snapshot(100.5), 0);
  ASSERT_EQ(vm.take_snapshot(200.5), 0);
  ASSERT_EQ(vm.take_snapshot(300.5), 0);
  EXPECT_FALSE(vm.is_suspended);
  EXPECT_TRUE(vm.is_online);
  const std::vector<vboxmanage::SNAPSHOT_ENTRY> left = snapshots();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].current);
  EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["CurrentSnapshotName"], "zemlo_300");
  EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["SnapshotCount"], "1");

  // Powering off first moves the VM away from the snapshot's state, so the saved state seen below
  // can only come from the restore.
  ASSERT_EQ(vm.power_off_vm(), 0);
  ASSERT_EQ(vm.revert_to_snapshot(), 0);
  EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["VMState"], "saved");  // taken while running

  EXPECT_EQ(vm.prune_snapshots(true), 0);
  EXPECT_TRUE(snapshots().empty());
}

// Real commands, but the waits between retries are skipped.
class NoWaitEnv : public vboxmanage::VBM_ENV {
 public:
  int run_shell(const std::string& line, double limit, std::string& output) override {
    return vboxmanage::system_vbm_env().run_shell(line, limit, output);
  }
  // The controller waits between its attempts through this call. Doing nothing here lets a
  // repeatedly failing take run through its retries at once.
  void sleep(double) override {}
};

// A take that ended without its snapshot, with no error (the command
// reported success and took nothing, or died by a signal before it printed),
// is no checkpoint, and nothing already kept is deleted.
TEST_F(StandinSnapshots, TakeThatLeftNoSnapshotIsNoCheckpoint) {
  NoWaitEnv no_wait;
  vm.vbm_env = &no_wait;
  // The checkpoint that must survive: it is taken before any fault is set, so zemlo_100 is current
  // when the faulty takes begin.
  ASSERT_EQ(vm.take_snapshot(100), 0);
  for (const char* rule : {"skip", "killed"}) {
    // The match limits the fault to the take command; the pause, resume and list around it run
    // normally.
    session.set_faults(std::string(rule) + " match=\"snapshot zemlo_job take\"\n");
    vm_test::StderrCapture capture;
    EXPECT_NE(vm.take_snapshot(200), 0) << rule;
    EXPECT_THAT(capture.text(), Not(HasSubstr("Checkpoint completed."))) << rule;
    EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["CurrentSnapshotName"], "zemlo_100") << rule;
    EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["SnapshotCount"], "1") << rule;
  }
  session.set_faults("");
  // no_wait is gone by the time TearDown sends its command, so the pointer must not be left on it.
  vm.vbm_env = &vboxmanage::system_vbm_env();  // for the teardown's power-off
}

// The assertions first pin the starting point, powered off and without snapshots. The restore then
// returns 0 and leaves that state alone, and the VM can still be started.
TEST_F(StandinSnapshots, RestoreOfAVmWithoutSnapshotsStartsFromItsDisk) {
  ASSERT_EQ(vm.refresh_state(false), 0);
  ASSERT_EQ(vm.power_off_vm(), 0);
  ASSERT_EQ(session.vm_info(vm_test::kStandinVm)["VMState"], "poweroff");
  ASSERT_TRUE(snapshots().empty());
  EXPECT_EQ(vm.revert_to_snapshot(), 0);
  EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["VMState"], "poweroff");
  EXPECT_EQ(vm.start_vm(), 0);
}

TEST_F(StandinSnapshots, FailedTakeLeavesTheVmPaused) {
  NoWaitEnv no_wait;
  vm.vbm_env = &no_wait;
  session.set_faults("fail match=\"snapshot zemlo_job take\" code=0x80bb0007\n");
  EXPECT_EQ(vm.take_snapshot(100), vboxmanage::VBM_SESSION_LOCKED);
  EXPECT_EQ(session.vm_info(vm_test::kStandinVm)["VMState"], "paused");
  EXPECT_TRUE(snapshots().empty());
}
