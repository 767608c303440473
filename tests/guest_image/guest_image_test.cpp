// The sample guest image booted under QEMU itself: what the guest writes into
// its shared folder, the state it keeps on its own disk, what it refuses, and
// its web server. Label "qemu": each test keeps a core busy while its guest
// runs under software emulation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/mfile_digest_net.h"
#include "tests/common/test_util.h"
#include "tests/guest_image/guest_vm_helpers.h"

namespace gk_test {
namespace {

// Boots the sample image in a GUEST_VM and judges the guest from the host, by the files it leaves
// in the shared folder and by its console text. SetUp finds the image or skips the test, so
// guest() can rely on image_ being set. guest() fills the shared folder, then the test boots the
// guest and waits for a file or console line, up to kGuestCeiling, before checking what that event
// promises. Input and job description have to be in place before boot().
class GuestImage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    image_ = sample_guest_image(why);
    if (image_.empty()) GTEST_SKIP() << why;
  }

  // A guest with the image's job description and `input` as its input file
  // (none when `input` is null).
  std::unique_ptr<GUEST_VM> guest(const char* input) {
    auto vm = std::make_unique<GUEST_VM>(scratch_.path(), image_);
    write_file(vm->shared("vbox_job.xml"), read_file(image_ + "/vbox_job.xml"));
    // Only null leaves the file out; an empty string would still create an empty file.
    if (input) write_file(vm->shared("job_input.txt"), input);
    return vm;
  }

  std::string image_;
  TempDir scratch_{"gk-guest"};
};

// A final newline adds no empty last element, so "0\n1\n" gives two lines, while a blank line in
// the middle counts as one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char kFourSteps[] = "steps 4\nstep_kib 256\n";

TEST_F(GuestImage, ComputesTheDigestChainAndReportsThroughTheSharedFolder) {
  auto vm = guest(kFourSteps);
  // The host computes the same chain from the same input text; 256 and 4 repeat the values in
  // kFourSteps and must change with them. chain[n] is the digest after step n, so chain[2] belongs
  // to the trickle and chain[4] to the result.
  std::vector<std::string> chain = digest_chain(kFourSteps, 256, 4);
  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_file(vm->shared("result.txt"), kGuestCeiling)) << vm->console();

  EXPECT_EQ(read_file(vm->shared("result.txt")), "steps 4\nstep_kib 256\nsha256 " + chain[4] + "\n");
  EXPECT_EQ(lines_of(read_file(vm->shared("progress"))),
            (std::vector<std::string>{"0.2500", "0.5000", "0.7500", "1.0000"}));
  EXPECT_EQ(read_file(vm->shared("sample_trickle")),
            "<step>2</step>\n<of>4</of>\n<sha256>" + chain[2] + "</sha256>\n");
  // The job may end only once the wrapper took the trickle.
  ASSERT_TRUE(vm->wait_for_any_console({"guest: waiting for the wrapper to take sample_trickle",
                                        "guest: completion file written"},
                                       kGuestCeiling))
      << vm->console();
  // Either console line ends the wait above, so a guest that finishes without waiting is caught
  // here instead of running into the ceiling.
  EXPECT_FALSE(path_exists(vm->shared("job_done")));
  // The test plays the wrapper: removing the file is what lets the guest go on to write job_done.
  unlink(vm->shared("sample_trickle").c_str());

  ASSERT_TRUE(vm->wait_for_file(vm->shared("job_done"), kGuestCeiling)) << vm->console();
  std::vector<std::string> done = lines_of(read_file(vm->shared("job_done")));
  ASSERT_EQ(done.size(), 3u) << read_file(vm->shared("job_done"));
  EXPECT_EQ(done[0], "0");
  EXPECT_EQ(done[1], "1");
  EXPECT_NE(done[2].find("result.txt"), std::string::npos) << done[2];
  EXPECT_TRUE(vm->wait_for_console("guest: waiting to be torn down", kGuestCeiling));
  EXPECT_EQ(vm->console().find("guest: could not load"), std::string::npos) << vm->console();
  EXPECT_NE(vm->console().find("guest: own disk /dev/sda mounted"), std::string::npos) << vm->console();
  EXPECT_TRUE(vm->running()) << "the guest must wait to be torn down";
  EXPECT_FALSE(path_exists(vm->shared("job_done.part")));
  EXPECT_FALSE(path_exists(vm->shared("result.txt.part")));
}

struct BAD_INPUT {
  const char* name;
  const char* input;  // null: no input file at all
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BAD_INPUT.
void PrintTo(const BAD_INPUT& c, std::ostream* os) { *os << c.name; }

// GuestImage already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class GuestImageBadInput : public GuestImage, public ::testing::WithParamInterface<BAD_INPUT> {};

// Bad input still ends through the completion file, with status 1 and a reason naming the input
// file, so the host need not wait for a timeout.
TEST_P(GuestImageBadInput, FinishesWithStatusOneAndSaysWhy) {
  auto vm = guest(GetParam().input);
  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_file(vm->shared("job_done"), kGuestCeiling)) << vm->console();
  std::vector<std::string> done = lines_of(read_file(vm->shared("job_done")));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], "1");
  EXPECT_NE(done[2].find("job_input.txt"), std::string::npos) << done[2];
  EXPECT_FALSE(path_exists(vm->shared("result.txt")));
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestImageBadInput,
                         ::testing::Values(BAD_INPUT{"NoInputFile", nullptr},
                                           BAD_INPUT{"ZeroSteps", "steps 0\nstep_kib 4\n"},
                                           BAD_INPUT{"NoStepSize", "steps 3\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuestImage, GoesOnFromTheStepKeptOnItsOwnDisk) {
  const char input[] = "steps 6\nstep_kib 256\n";
  auto vm = guest(input);
  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_console("guest: step 2/6", kGuestCeiling)) << vm->console();
  // Killed in mid-run with steps left to do, so the second boot can only go on from what the guest
  // had already put on its disk.
  vm->kill_now();
  std::string first_boot = vm->console();
  ASSERT_NE(first_boot.find("guest: booted"), std::string::npos) << first_boot;

  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_file(vm->shared("result.txt"), kGuestCeiling)) << vm->console();
  std::string second_boot = vm->console();
  // The 120 characters from "guest: booted" serve as the first boot's fingerprint. Finding them
  // again would mean that old output is being read, and the checks below would prove nothing.
  EXPECT_EQ(second_boot.find(first_boot.substr(first_boot.find("guest: booted"), 120)), std::string::npos)
      << "a boot of its own";
  // The step number is left open because the moment of the kill varies; the missing step 1 line
  // shows that the guest did not start over.
  EXPECT_NE(second_boot.find("guest: going on from step "), std::string::npos) << second_boot;
  EXPECT_EQ(second_boot.find("guest: step 1/6"), std::string::npos) << second_boot;
  EXPECT_EQ(read_file(vm->shared("result.txt")),
            "steps 6\nstep_kib 256\nsha256 " + digest_chain(input, 256, 6)[6] + "\n");
}

TEST_F(GuestImage, PowersOffWhenATriggerNameLeavesTheSharedFolder) {
  auto vm = guest(kFourSteps);
  // Replaces the description that guest() wrote with one whose trigger name climbs out of the
  // shared folder.
  write_file(vm->shared("vbox_job.xml"),
             "<vbox_job>\n  <completion_trigger_file>../escaped</completion_trigger_file>\n</vbox_job>\n");
  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_exit(kGuestCeiling)) << vm->console();
  EXPECT_NE(vm->console().find("guest: fatal: "), std::string::npos) << vm->console();
  EXPECT_FALSE(path_exists(vm->shared("../escaped")));
  EXPECT_FALSE(path_exists(vm->shared("result.txt")));
}

TEST_F(GuestImage, PlantsTheLinksItsInputNamesInsideTheSharedFolderOnly) {
  std::string host_file = scratch_.file("host_file");
  write_file(host_file, "kept\n");
  // One acceptable name and two to be refused: one that leaves the folder and one that starts with
  // a dot.
  std::string input = std::string(kFourSteps) + "link planted " + host_file + "\nlink ../outside " +
                      host_file + "\nlink .hidden " + host_file + "\n";
  auto vm = guest(input.c_str());
  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_console("guest: step 1/4", kGuestCeiling)) << vm->console();
  // The folder is shared as the product shares it, mapped: the host keeps
  // the guest's link as a plain file holding its target, a link only to
  // the guest, and follows nothing.
  struct stat st;
  // lstat does not follow links; stat would report a real link to host_file as a regular file and
  // hide the difference.
  ASSERT_EQ(lstat(vm->shared("planted").c_str(), &st), 0) << vm->console();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(vm->shared("planted")), host_file);
  EXPECT_NE(vm->console().find("guest: no link planted as ../outside"), std::string::npos) << vm->console();
  EXPECT_NE(vm->console().find("guest: no link planted as .hidden"), std::string::npos) << vm->console();
  EXPECT_NE(lstat(scratch_.file("outside").c_str(), &st), 0);
  EXPECT_NE(lstat(vm->shared(".hidden").c_str(), &st), 0);
  EXPECT_EQ(read_file(host_file), "kept\n");
}

TEST_F(GuestImage, ServesItsStateOnPortEighty) {
  int port = 0;
  ASSERT_EQ(find_free_port(false, port), 0);
  auto vm = guest("steps 40\nstep_kib 256\n");
  vm->forward_web(port);
  ASSERT_TRUE(vm->boot());
  ASSERT_TRUE(vm->wait_for_console("guest: network up on eth0", kGuestCeiling)) << vm->console();
  ASSERT_TRUE(vm->wait_for_console("guest: step 1/40", kGuestCeiling)) << vm->console();
  std::string console = vm->console();
  // If "guest: booted" is missing, the inner find gives npos and so does the outer one, so the
  // assertion covers both texts.
  size_t booted = console.find(", boot ", console.find("guest: booted"));
  ASSERT_NE(booted, std::string::npos) << console;
  // ", boot " is 7 characters long, so the id starts right after it. Finding the same id in the
  // web answer ties that answer to this boot.
  std::string boot_id = console.substr(booted + 7, 36);
  std::string answer = http_get(port);
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("sample guest, boot " + boot_id), std::string::npos) << answer;
  EXPECT_NE(answer.find(" of 40"), std::string::npos) << answer;
}

}  // namespace
}  // namespace gk_test
