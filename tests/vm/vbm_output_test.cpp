// The readers of VBoxManage output, on real outputs (tests/vm/fixtures) and
// on the odd texts a parser must still survive: tables of texts and what
// each must give.
#include "vm/vbm_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/vm/vm_test_helpers.h"

namespace {

// The third row has Windows line ends, which must not stay attached to the state. The last has
// only VMStateChangeTime, a key that merely begins like VMState; it must not be taken for the
// state, and the text stays empty.
TEST(VbmOutput, StateFromRealOutputs) {
  struct Case {
    const char* fixture;
    bool parsed;
    const char* state;
  } cases[] = {
      {"showvminfo-mr_6.1_vagrant-issue-11698.txt", true, "poweroff"},
      {"showvminfo-mr_6.0_minikube-issue-4182.txt", true, "running"},
      {"showvminfo-mr_6.0_minikube-issue-4182_crlf.txt", true, "running"},
      {"showvminfo-mr_5.0_docker-machine-issue-1913.txt", false, ""},  // VMStateChangeTime only
  };
  for (const Case& c : cases) {
    std::string state;
    EXPECT_EQ(vboxmanage::parse_vm_state(vm_test::fixture_text(c.fixture), state), c.parsed) << c.fixture;
    EXPECT_EQ(state, c.state) << c.fixture;
  }
}

// The parser returns the entries in the reverse of the listed order, so the latest snapshot comes
// first. The three vectors of a row run in parallel, one element per expected entry.
TEST(VbmOutput, SnapshotListsFromRealOutputs) {
  struct Case {
    const char* fixture;
    std::vector<std::string> uuids;  // newest first
    std::vector<bool> current;
    std::vector<std::string> names;
  } cases[] = {
      {"showvminfo-snapshots_6.1_forum-post.txt",
       {"d4ac9981-118e-4c37-bb47-c4f7a91f9ff7", "d4c5a498-a1ad-4283-867a-3a09066b1174",
        "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"},
       {true, false, false},
       {"Snapshot 3", "Snapshot 2", "Snapshot 1"}},
      {"snapshot-list-none_4.3_vbox-snapshot-issue-24.txt", {}, {}, {}},
      {"snapshot-list-none_4.3.4_vbox-snapshot-issue-17.txt", {}, {}, {}},
      {"snapshot-list-mr_5.1.22_node-virtualbox-issue-50.txt",
       {},
       {},
       {}},  // machine-readable form has no "(UUID: "
  };
  for (const Case& c : cases) {
    const std::vector<vboxmanage::SNAPSHOT_ENTRY> entries =
        vboxmanage::parse_snapshot_list(vm_test::fixture_text(c.fixture));
    // Fatal on a mismatch, because the loop below indexes the expected vectors by the number of
    // parsed entries.
    ASSERT_EQ(entries.size(), c.uuids.size()) << c.fixture;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].uuid, c.uuids[i]) << c.fixture;
      EXPECT_EQ(entries[i].current, c.current[i]) << c.fixture;
      EXPECT_EQ(entries[i].name, c.names[i]) << c.fixture;
    }
  }
}

// The values are added up: 79582107 + 1647188 = 81229295. One that is no finite number is skipped
// without losing those after it; a nan let into the sum would spoil the whole total. A value cut
// off before its closing quote still counts with the digits it has.
TEST(VbmOutput, CounterValuesFromRealAndOddOutputs) {
  struct Case {
    std::string text;
    double total;
  } cases[] = {
      {vm_test::fixture_text("debugvm-statistics_7.2.22_verification-log.txt"), 0},
      {"<Counter c=\"79582107\" unit=\"bytes\"/><Counter c=\"1647188\" unit=\"bytes\"/>", 81229295},
      {"<Counter c=\"abc\"/><Counter c=\"5\"/>", 5},
      {"<Counter c=\"nan\"/><Counter c=\"inf\"/><Counter c=\"7\"/>", 7},
      {"<Counter c=\"12", 12},
      {"no counters at all", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vboxmanage::sum_counter_values(c.text), c.total) << c.text;
}

// Only a UUID after the "In use by VMs:" label names a user. The disk's own UUID line must not be
// returned, so a disk that no VM uses gives an empty text. Of two users the first is returned, and
// an id cut off before its bracket is returned as far as it goes.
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

// The value is the rest of the first line that carries the label, without the blanks before it or
// a carriage return after it; en0 therefore wins over en1. A label with nothing behind it and a
// label that is not there both give an empty text, so a caller cannot tell them apart.
TEST(VbmOutput, LabelledValuesFromRealOutputs) {
  const struct {
    std::string output;
    const char* label;
    const char* value;
  } cases[] = {
      {vm_test::fixture_text("systemproperties_4.3_packer-issue-1123.txt"),
       "Default Guest Additions ISO:", "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
      {vm_test::fixture_text("systemproperties_4.3_packer-issue-1123_crlf.txt"),
       "Default Guest Additions ISO:", "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
      {"Name:   en0\nName:   en1\n", "Name:", "en0"},
      {"Name:", "Name:", ""},
      {"GUID: 1234\n", "Name:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vboxmanage::labelled_value(c.output, c.label), c.value) << c.output;
}

}  // namespace
