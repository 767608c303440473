// The QEMU controller's pure parts: QEMU's version text, its run states in
// the driver's words, and the checkpoint list it keeps in the VM folder.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "qemu/qemu_vm.h"
#include "support/base.h"

namespace {

TEST(QemuVersion, TheNumberAfterVersionOrNothing) {
  const struct {
    const char* output;
    const char* number;
  } cases[] = {
      {"QEMU emulator version 8.2.2 (Debian 1:8.2.2+ds-0ubuntu1)\nCopyright (c) 2003-2023", "8.2.2"},
      {"QEMU emulator version 7.2.15\n", "7.2.15"},
      {"QEMU emulator version \n", ""},
      {"qemu-system-x86_64: command not found\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qemu::qemu_version_number(c.output), c.number) << c.output;
}

TEST(QemuRunState, NamedAsTheDriverKnowsThem) {
  const struct {
    const char* run_state;
    const char* vm_state;
  } cases[] = {
      {"running", "running"},        {"paused", "paused"},
      {"prelaunch", "paused"},       {"suspended", "paused"},
      {"inmigrate", "restoring"},    {"restore-vm", "restoring"},
      {"save-vm", "saving"},         {"finish-migrate", "saving"},
      {"postmigrate", "saving"},     {"shutdown", "poweroff"},
      {"guest-panicked", "aborted"}, {"internal-error", "aborted"},
      {"io-error", "aborted"},       {"", "aborted"},
  };
  for (const auto& c : cases) EXPECT_EQ(qemu::vm_state_of_run_state(c.run_state), c.vm_state) << c.run_state;
}

TEST(QemuCheckpointRecords, ReadBackInOrderMalformedLinesSkipped) {
  std::vector<qemu::CHECKPOINT_RECORD> records = {{"zemlo_10", false}, {"zemlo_20", true}};
  const std::string text = qemu::checkpoint_records_text(records);
  EXPECT_EQ(text, "zemlo_10 disk\nzemlo_20 memory\n");
  std::vector<qemu::CHECKPOINT_RECORD> back =
      qemu::parse_checkpoint_records("junk\n" + text + "zemlo_30 both\nzemlo_40 disk extra\n\nzemlo_50 disk");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].name, "zemlo_10");
  EXPECT_FALSE(back[0].memory);
  EXPECT_EQ(back[1].name, "zemlo_20");
  EXPECT_TRUE(back[1].memory);
  // A last line cut short of its line feed still names a whole record.
  EXPECT_EQ(back[2].name, "zemlo_50");
}

// QEMU's refusal is one; VirtualBox's codes mean nothing here, and a
// monitor that is silent or gone is no busy VM.
TEST(QemuResultMeaning, ARefusalIsRefusedTheRestOther) {
  qemu::QEMU_VM vm;
  const VBOX_BASE& base = vm;
  EXPECT_EQ(base.result_meaning(ERR_QMP), RESULT_MEANING::refused);
  for (int code :
       std::initializer_list<int>{ERR_TIMEOUT, ERR_CONNECT, ERR_READ, ERR_EXEC,
                                  vboxmanage::VBM_SESSION_LOCKED, vboxmanage::VBM_RPC_SERVER_UNAVAILABLE}) {
    EXPECT_EQ(base.result_meaning(code), RESULT_MEANING::other) << code;
  }
  EXPECT_EQ(base.hypervisor_version_text(), "") << "no version before setup_environment";
  EXPECT_EQ(vm.vbox_version_text, "");
}

}  // namespace
