// The readers of VBoxManage output, on real outputs (tests/vm/fixtures) and
// on the odd texts a parser must still survive: tables of texts and what
// each must give.
#include "vm/vbm_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/vm/vm_test_helpers.h"

namespace {

TEST(VbmOutput, StateFromRealOutputs) {
  struct Case {
    const char* fixture;
    bool parsed;
    const char* state;
  } cases[] = {
      {"showvminfo_mr_01.txt", true, "poweroff"},
      {"showvminfo_mr_15.txt", true, "running"},
      {"showvminfo_mr_15_crlf.txt", true, "running"},
      {"showvminfo_mr_03.txt", false, ""},  // VMStateChangeTime only
  };
  for (const Case& c : cases) {
    std::string state;
    EXPECT_EQ(vboxmanage::parse_vm_state(vm_test::fixture_text(c.fixture), state), c.parsed)
        << c.fixture;
    EXPECT_EQ(state, c.state) << c.fixture;
  }
}

TEST(VbmOutput, SnapshotListsFromRealOutputs) {
  struct Case {
    const char* fixture;
    std::vector<std::string> uuids;  // newest first
    std::vector<bool> current;
    std::vector<std::string> names;
  } cases[] = {
      {"snapshot_tree_01.txt",
       {"d4ac9981-118e-4c37-bb47-c4f7a91f9ff7", "d4c5a498-a1ad-4283-867a-3a09066b1174",
        "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"},
       {true, false, false},
       {"Snapshot 3", "Snapshot 2", "Snapshot 1"}},
      {"snapshot_none_01.txt", {}, {}, {}},
      {"snapshot_none_03.txt", {}, {}, {}},
      {"snapshot_mr_01.txt", {}, {}, {}},  // machine-readable form has no "(UUID: "
  };
  for (const Case& c : cases) {
    const std::vector<vboxmanage::SNAPSHOT_ENTRY> entries =
        vboxmanage::parse_snapshot_list(vm_test::fixture_text(c.fixture));
    ASSERT_EQ(entries.size(), c.uuids.size()) << c.fixture;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].uuid, c.uuids[i]) << c.fixture;
      EXPECT_EQ(entries[i].current, c.current[i]) << c.fixture;
      EXPECT_EQ(entries[i].name, c.names[i]) << c.fixture;
    }
  }
}

TEST(VbmOutput, CounterValuesFromRealAndOddOutputs) {
  struct Case {
    std::string text;
    double total;
  } cases[] = {
      {vm_test::fixture_text("debugvm_stats_01.txt"), 0},
      {"<Counter c=\"79582107\" unit=\"bytes\"/><Counter c=\"1647188\" unit=\"bytes\"/>", 81229295},
      {"<Counter c=\"abc\"/><Counter c=\"5\"/>", 5},
      {"<Counter c=\"nan\"/><Counter c=\"inf\"/><Counter c=\"7\"/>", 7},
      {"<Counter c=\"12", 12},
      {"no counters at all", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vboxmanage::sum_counter_values(c.text), c.total) << c.text;
}

TEST(VbmOutput, DiskUserFromShowhdinfo) {
  const struct {
    std::string output;
    const char* uuid;
  } cases[] = {
      {"In use by VMs:        job_1 (UUID: 0c9a2e3e-1111-2222-3333-444455556666)\n",
       "0c9a2e3e-1111-2222-3333-444455556666"},
      {"UUID:           677304bc\nIn use by VMs:  a (UUID: first) b (UUID: second)\n", "first"},
      {"In use by VMs: cut (UUID: 1234", "1234"},
      {"UUID:           677304bc-c022-4562-85fe-28cd687db3d2\nState: created\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vboxmanage::disk_user_uuid(c.output), c.uuid) << c.output;
}

}  // namespace
