// The run record `guestkeeper --status` reads: what the driver writes comes
// back whole, a torn or foreign file is no record, and the main loop keeps it
// at most ten passes old and current at every change of state.
#include "driver/run_record.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/main_loop.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/driver/driver_fakes.h"

namespace gk_test {
namespace {

TEST(RunRecord, WhatIsWrittenIsReadBack) {
  ScopedSlot slot("gk-record");
  RUN_RECORD out;
  out.guestkeeper_pid = 4321;
  out.hypervisor = "qemu";
  // The markup characters <, > and & are there on purpose: the record is a tagged file, so this
  // text comes back whole only if the writer escapes it and the reader undoes that.
  out.hypervisor_version = "QEMU (version 8.2.2) <&>";
  out.machine_name = "zemlo_0123456789abcdef";
  out.vm_state = "paused";
  out.vm_pid = 98765;
  out.suspended = true;
  out.elapsed_time = 123.5;
  out.cpu_time = 45.25;
  out.fraction_done = 0.375;
  // Eleven significant digits: a writer that printed doubles with the usual six would bring back
  // another time and fail the comparison below.
  out.updated = 1798929333.5;
  ASSERT_EQ(0, write_run_record(out));
  RUN_RECORD in;
  // The name is passed bare while slot.file() gives the full path of the same file, so the slot
  // has to be the current directory while the test runs.
  ASSERT_EQ(0, read_run_record(RUN_RECORD_FILENAME, in));
  EXPECT_EQ(out.guestkeeper_pid, in.guestkeeper_pid);
  EXPECT_EQ(out.hypervisor, in.hypervisor);
  EXPECT_EQ(out.hypervisor_version, in.hypervisor_version);
  EXPECT_EQ(out.machine_name, in.machine_name);
  EXPECT_EQ(out.vm_state, in.vm_state);
  EXPECT_EQ(out.vm_pid, in.vm_pid);
  EXPECT_TRUE(in.suspended);
  EXPECT_DOUBLE_EQ(out.elapsed_time, in.elapsed_time);
  EXPECT_DOUBLE_EQ(out.cpu_time, in.cpu_time);
  EXPECT_DOUBLE_EQ(out.fraction_done, in.fraction_done);
  EXPECT_DOUBLE_EQ(out.updated, in.updated);
  EXPECT_FALSE(path_exists(slot.file(RUN_RECORD_FILENAME ".new"))) << "the temporary file is left";
}

TEST(RunRecord, ATornOrMissingFileIsNoRecord) {
  ScopedSlot slot("gk-record");
  RUN_RECORD in;
  EXPECT_EQ(ERR_FOPEN, read_run_record(RUN_RECORD_FILENAME, in));
  // The one element inside is complete, but </run_state> is missing: a readable value must not
  // make a cut file count as a record.
  write_file(slot.file(RUN_RECORD_FILENAME), "<run_state>\n    <vm_state>running</vm_state>\n");
  EXPECT_EQ(ERR_XML_PARSE, read_run_record(RUN_RECORD_FILENAME, in));
  // Properly closed this time, so only the root element's name can give it away.
  write_file(slot.file(RUN_RECORD_FILENAME), "<vbox_checkpoint>\n</vbox_checkpoint>\n");
  EXPECT_EQ(ERR_XML_PARSE, read_run_record(RUN_RECORD_FILENAME, in));
}

// The record follows the job: written on the first pass, then every tenth,
// and at once when the VM's state changes.
TEST(RunRecord, TheMainLoopWritesItOnTheFirstPassEveryTenthAndAtAChange) {
  ScopedSlot slot("gk-record");
  FakeVm vm;
  FakeClient client;
  FakeClock clock;
  JOB_DRIVER driver(vm, client, clock);
  vm.clock = &clock;
  // The fake needs an address inside the driver, and the driver takes the fake in its constructor,
  // so this link can be made only after both exist and before the first pass.
  vm.init_data = &driver.init_data;
  vm.machine_name = "zemlo_test";
  vm.last_reported_state = "running";
  RUN_RECORD r;
  driver.run_pass();
  ASSERT_EQ(0, read_run_record(RUN_RECORD_FILENAME, r));
  EXPECT_EQ("zemlo_test", r.machine_name);
  EXPECT_EQ("virtualbox", r.hypervisor);
  EXPECT_EQ("running", r.vm_state);
  // Elapsed time serves as the pass counter: a record written on pass n shows n - 1, so 0 here
  // means pass 1.
  EXPECT_DOUBLE_EQ(0, r.elapsed_time);
  // Passes 2 to 5, with the state unchanged: the file must still hold what pass 1 wrote.
  for (int i = 0; i < 4; ++i) driver.run_pass();
  ASSERT_EQ(0, read_run_record(RUN_RECORD_FILENAME, r));
  EXPECT_DOUBLE_EQ(0, r.elapsed_time) << "rewritten before its tenth pass";
  vm.last_reported_state = "paused";
  driver.run_pass();
  ASSERT_EQ(0, read_run_record(RUN_RECORD_FILENAME, r));
  EXPECT_EQ("paused", r.vm_state);
  EXPECT_DOUBLE_EQ(5, r.elapsed_time);
  // Passes 7 to 11. The write at the state change on pass 6 does not restart the count of ten: if
  // it did, the next would come on pass 16 and the record would still show 5.
  for (int i = 0; i < 5; ++i) driver.run_pass();
  ASSERT_EQ(0, read_run_record(RUN_RECORD_FILENAME, r));
  EXPECT_DOUBLE_EQ(10, r.elapsed_time) << "the eleventh pass rewrites it";
}

TEST(RunRecord, TryingLocallyOptionsAreParsed) {
  // The count passed below includes the program name, and "2" is the value of --ncpus.
  const char* none[] = {"guestkeeper", "--ncpus", "2"};
  COMMAND_LINE plain = parse_command_line(3, none);
  EXPECT_FALSE(plain.keep_failed_vm);
  EXPECT_FALSE(plain.no_checkpoint_offset);
  const char* both[] = {"guestkeeper", "--keep-failed-vm", "--no-checkpoint-offset"};
  COMMAND_LINE options = parse_command_line(3, both);
  EXPECT_TRUE(options.keep_failed_vm);
  EXPECT_TRUE(options.no_checkpoint_offset);
}

}  // namespace
}  // namespace gk_test
