// A VM left running by an earlier run of the job, which was killed: the next
// run's bring-up must stop it, and kill its process when it will not stop,
// although this run never started it. Over the VBoxManage stand-in.
#include <signal.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base.h"
#include "support/process_table.h"
#include "tests/vm/standin_vm_helpers.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

namespace {

using ::testing::HasSubstr;

TEST(BringUpAfterAKilledRun, VmThatWillNotStopIsKilledAndStartedAgain) {
  vm_test::StandinSession session;
  std::string error;
  ASSERT_TRUE(vm_test::create_standin_vm(session, "run 600 cpu=0\n", error)) << error;
  pid_t left = 0;
  {
    // The earlier run: started the VM, then vanished without a word.
    vboxmanage::VBOX_VM earlier;
    vm_test::point_controller_at_standin(earlier);
    ASSERT_EQ(earlier.bring_up(false), 0);
    left = earlier.vm_process_id;
  }
  ASSERT_TRUE(process_alive(left));

  session.set_faults("stuck-stopping\n");
  vboxmanage::VBOX_VM vm;
  vm_test::point_controller_at_standin(vm);
  vm.stop_timeout = 1;
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.bring_up(false), 0);
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("VM did not power off when requested."));
  EXPECT_THAT(log, HasSubstr("VM was successfully terminated."));
  EXPECT_TRUE(vm_test::wait_for(vm, 5, [&] { return !process_alive(left); }));
  EXPECT_NE(vm.vm_process_id, left);
  EXPECT_TRUE(process_alive(vm.vm_process_id));
  kill(vm.vm_process_id, SIGKILL);
}

}  // namespace
