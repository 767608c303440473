// The guest's trigger files, and what a hostile guest can plant in "shared".
#include "driver/guest_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "driver/shared_dir.h"
#include "tests/common/test_util.h"
#include "tests/driver/driver_fakes.h"

namespace gk_test {
namespace {

// Drives the functions that read, relay and delete the guest's files against real files in a
// directory "shared", with fakes standing in for the VM and the client. A test puts file names
// into vm, creates the matching entries, calls the function under test, then checks its out
// parameters, what client recorded and what is left on disk. Derived fixtures run one test body
// over tables of contents, sizes and kinds of planted entry. Paths are mostly relative, so the
// slot must stay the working directory throughout a test.
class GuestFilesTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so "shared" is made inside the slot. The three
  // names are defaults that a test may replace before its first call.
  GuestFilesTest() {
    mkdir("shared", 0775);
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    vm.fraction_done_filename = "progress";
  }
  void guest_writes(const std::string& name, const std::string& text) { write_file("shared/" + name, text); }

  // Declared first, so it is built before the other members and destroyed after them; the relative
  // paths used by the tests depend on it.
  ScopedSlot slot{"gk-guest"};
  // Stands for the rest of the host: tests put files here to see whether a name or link under
  // "shared" can reach them.
  TempDir outside{"gk-outside"};
  FakeVm vm;
  FakeClient client;
};

struct CompletionCase {
  const char* name;
  const char* text;
  int exit_code;
  bool notice;
  const char* message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionFileTest : public GuestFilesTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionFileTest, Reads) {
  const CompletionCase& c = GetParam();
  guest_writes("done", c.text);
  ASSERT_TRUE(completion_file_present(vm));
  // The code and message start at values that no row expects, so a reader that leaves them
  // untouched fails. For the empty file they must become 0 and "", not stay at -5 and "stale".
  int code = -5;
  bool notice = false;
  std::string message = "stale";
  read_completion_file(code, notice, message, vm);
  EXPECT_EQ(c.exit_code, code);
  EXPECT_EQ(c.notice, notice);
  EXPECT_EQ(c.message, message);
  EXPECT_TRUE(path_exists("shared/done")) << "the completion file is never deleted";
}

// Newlines inside and after the message are kept: "0\n0\nline a\nline b\n" gives "line a\nline
// b\n". The lambda turns each row's name into a test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, CompletionFileTest,
    ::testing::Values(CompletionCase{"notice", "0\n1\nDone\n", 0, true, "Done\n"},
                      CompletionCase{"seven", "7\n", 1, false, ""}, CompletionCase{"empty", "", 0, false, ""},
                      CompletionCase{"two_lines", "0\n0\nline a\nline b\n", 0, false, "line a\nline b\n"}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

TEST_F(GuestFilesTest, TemporaryExitFileDelayAsWrittenAndRemoved) {
  guest_writes("later", "3600\n");
  ASSERT_TRUE(temporary_exit_file_present(vm));
  int delay = 86400;
  bool notice = false;
  std::string message;
  read_temporary_exit_file(delay, notice, message, vm);
  EXPECT_EQ(3600, delay);
  EXPECT_EQ("", message);
  EXPECT_EQ(0, remove_temporary_exit_file(vm));
  EXPECT_FALSE(temporary_exit_file_present(vm));
  // delay still holds 3600 from the first read, so the 0 expected below shows that an empty file
  // overwrites the old value instead of leaving it.
  guest_writes("later", "");
  read_temporary_exit_file(delay, notice, message, vm);
  EXPECT_EQ(0, delay);
}

// An empty name must count as no trigger even though "shared/" with nothing appended is an
// existing directory.
TEST_F(GuestFilesTest, NoTriggerNamesNoTriggers) {
  vm.completion_trigger_file.clear();
  guest_writes("", "x");
  EXPECT_FALSE(completion_file_present(vm));
}

struct FractionCase {
  const char* name;
  const char* text;  // null: no file
  double start;
  double expected;
};

void PrintTo(const FractionCase& c, std::ostream* os) { *os << c.name; }

class FractionTest : public GuestFilesTest, public ::testing::WithParamInterface<FractionCase> {};

TEST_P(FractionTest, LastNumberOfTheLast32Bytes) {
  const FractionCase& c = GetParam();
  if (c.text) guest_writes("progress", c.text);
  double fraction = c.start;
  read_fraction_done_file(fraction, vm);
  EXPECT_DOUBLE_EQ(c.expected, fraction);
}

// Results are held to the range 0 to 1, so 1.7 gives 1 and -0.5 gives 0, while nan and inf are
// passed over and 0.6 stands. The long file has 51 bytes, so its last 32 start at the newline
// after 0.5 and the last number found is 0.93.
INSTANTIATE_TEST_SUITE_P(
    Files, FractionTest,
    ::testing::Values(
        FractionCase{"two_lines", "0.25\n0.5\n", 0.1, 0.5}, FractionCase{"above_one", "0.2\n1.7\n", 0, 1},
        FractionCase{"text_after", "0.3\n0.4\nfinishing\n", 0, 0.4},
        FractionCase{"missing", nullptr, 0.3, 0.3}, FractionCase{"no_number", "working hard\n", 0.3, 0},
        FractionCase{"negative", "-0.5\n", 0.3, 0}, FractionCase{"not_a_number", "0.6\nnan\ninf\n", 0, 0.6},
        FractionCase{"long_file", "0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n0.7\n0.8\n0.9\n0.91\n0.92\n0.93\n", 0,
                     0.93}),
    [](const ::testing::TestParamInfo<FractionCase>& info) { return std::string(info.param.name); });

TEST_F(GuestFilesTest, TricklesAreSentAndDeleted) {
  // result_b is listed but never written, so the single message expected below also shows that an
  // absent file is skipped without sending an empty one.
  vm.trickle_trigger_files = {"result_a", "result_b"};
  guest_writes("result_a", "<value>1</value>");
  relay_trickles(vm, client);
  ASSERT_EQ(1u, client.trickles.size());
  EXPECT_EQ("result_a", client.trickles[0].first);
  EXPECT_EQ("<value>1</value>", client.trickles[0].second);
  EXPECT_FALSE(path_exists("shared/result_a"));
}

// A message the client has not collected yet would be replaced by the next:
// the guest's files wait in place until it has.
TEST_F(GuestFilesTest, TricklesWaitWhileTheClientHasNotCollectedTheLastOne) {
  vm.trickle_trigger_files = {"result_a", "result_b"};
  guest_writes("result_a", "a");
  guest_writes("result_b", "b");
  client.trickle_waiting = true;
  relay_trickles(vm, client);
  EXPECT_TRUE(client.trickles.empty());
  EXPECT_EQ("a", read_file("shared/result_a"));
  EXPECT_EQ("b", read_file("shared/result_b"));
  // Once the client is free, one pass must send both files that were held back; neither may have
  // been lost while waiting.
  client.trickle_waiting = false;
  relay_trickles(vm, client);
  ASSERT_EQ(2u, client.trickles.size());
  EXPECT_FALSE(path_exists("shared/result_a"));
}

// A file of `size` bytes: "0\n1\n" and then 'm's, written for real up to
// `written` bytes and sparse beyond (a hole costs the guest nothing).
void guest_file_of_size(const std::string& path, long long size, long long written) {
  // written must be at least 4, the length of the two header lines; a smaller value would wrap to
  // a huge count in the cast to size_t.
  std::string head = "0\n1\n" + std::string(static_cast<size_t>(written - 4), 'm');
  write_file(path, head);
  // Extends the file with a hole, or changes nothing when size equals written. A failed assertion
  // here returns from this helper only, not from the calling test.
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size)));
}

struct SizeCase {
  const char* name;
  long long size;
  bool read;  // false: taken as a file that cannot be read
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class GuestFileSizeTest : public GuestFilesTest, public ::testing::WithParamInterface<SizeCase> {};

// The completion and temporary-exit files are read alike: line 1 a number,
// line 2 the notice flag, the rest the message.
TEST_P(GuestFileSizeTest, TriggerFileLargerThanTheBoundCountsAsUnreadable) {
  const SizeCase& c = GetParam();
  using Reader = void (*)(int&, bool&, std::string&, const VBOX_BASE&);
  // Both readers share one signature, so a single loop can hold them to the same limit; the first
  // output is an exit code for one and a delay for the other.
  const std::pair<const char*, Reader> readers[] = {{"done", read_completion_file},
                                                    {"later", read_temporary_exit_file}};
  for (const auto& reader : readers) {
    // Only bytes up to the limit are really written, which keeps the 64 GiB case quick and small
    // on disk.
    guest_file_of_size(std::string("shared/") + reader.first, c.size,
                       std::min<long long>(c.size, SHARED_FILE_LIMIT));
    int first = -5;
    bool notice = false;
    std::string message = "stale";
    reader.second(first, notice, message, vm);
    // The number is 0 whether the file is read or refused, so it only shows that -5 was replaced.
    // The flag and the message tell the two outcomes apart.
    EXPECT_EQ(0, first) << reader.first;
    EXPECT_EQ(c.read, notice) << reader.first;
    // At the limit the message is everything after the 4-byte header, 65536 - 4 = 65532 bytes. A
    // refused file must clear "stale", not leave it.
    EXPECT_EQ(c.read ? SHARED_FILE_LIMIT - 4 : 0u, message.size()) << reader.first;
  }
}

TEST_P(GuestFileSizeTest, TrickleLargerThanTheBoundIsNotSentButDeleted) {
  const SizeCase& c = GetParam();
  vm.trickle_trigger_files = {"big"};
  guest_file_of_size("shared/big", c.size, std::min<long long>(c.size, SHARED_FILE_LIMIT));
  ::testing::internal::CaptureStderr();
  relay_trickles(vm, client);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(c.read ? 1u : 0u, client.trickles.size());
  if (c.read) {
    EXPECT_EQ(static_cast<size_t>(SHARED_FILE_LIMIT), client.trickles[0].second.size());
  }
  // A refused trickle logs two lines, one about the failed read and one giving the size as the
  // cause. A file at the limit logs neither.
  EXPECT_EQ(c.read ? 0 : 1, occurrences(log, "ERROR: can't read trickle trigger file big"));
  EXPECT_EQ(c.read ? 0 : 1,
            occurrences(log, "ERROR: 'big' in the shared directory is larger than 65536 bytes; ignored"));
  // Deleted in both outcomes, so an oversized file is not met again on the next pass.
  EXPECT_FALSE(path_exists("shared/big"));
}

// The limit is inclusive: a file of exactly that size is read and one more byte is refused. The LL
// suffix on 64 is needed because 64 << 30 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Sizes, GuestFileSizeTest,
                         ::testing::Values(SizeCase{"at_the_bound", SHARED_FILE_LIMIT, true},
                                           SizeCase{"one_byte_more", SHARED_FILE_LIMIT + 1LL, false},
                                           SizeCase{"sparse_64_GiB", 64LL << 30, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(GuestFilesTest, IntermediateUploadRequestedOnceThenSettled) {
  vm.intermediate_upload_files.resize(1);
  vm.intermediate_upload_files[0].file_name = "part1";
  relay_intermediate_uploads(vm, client);
  EXPECT_TRUE(client.uploads.empty()) << "not there yet";
  guest_writes("part1", "data");
  relay_intermediate_uploads(vm, client);
  relay_intermediate_uploads(vm, client);  // no answer yet: asked again, not re-requested
  EXPECT_EQ(std::vector<std::string>{"part1"}, client.uploads);
  EXPECT_FALSE(vm.intermediate_upload_files[0].settled);
  // Until now the client had no status for part1, so the upload stayed unsettled. A recorded
  // status of 0 lets the next pass settle it.
  client.upload_status["part1"] = 0;
  relay_intermediate_uploads(vm, client);
  EXPECT_TRUE(vm.intermediate_upload_files[0].settled);
}

TEST_F(GuestFilesTest, WebAndDesktopReports) {
  vm.pf_host_port = 8080;
  vm.desktop_port = 5901;
  report_web_application(vm, client);
  report_remote_desktop(vm, client);
  EXPECT_EQ((std::vector<std::string>{"http://localhost:8080", "localhost:5901"}), client.announced);
  // An empty graphics_app in the slot, not in "shared", is enough to stop the web announcement:
  // its presence counts, not its contents.
  write_file("graphics_app", "");
  client.announced.clear();
  report_web_application(vm, client);
  EXPECT_TRUE(client.announced.empty());
}

// ---- A hostile guest ----

// What the guest may put in place of a file the driver reads.
// Under QEMU's mapped security models a link or fifo the guest makes is a
// regular host file (a link's holds its target), its guest type kept in an
// attribute (MAPPED_XATTR_LINK) or in a hidden record (MAPPED_FILE_FIFO).
enum Plant { LINK_TO_HOST_FILE, DIRECTORY, FIFO, LINKED_DIRECTORY, MAPPED_XATTR_LINK, MAPPED_FILE_FIFO };

class PlantedFileTest : public GuestFilesTest, public ::testing::WithParamInterface<Plant> {
 protected:
  // Makes shared/<name> the planted thing; the host's secret stays outside.
  void plant(const std::string& name) {
    std::string secret = outside.file("secret");
    // The secret is a well-formed completion file, so a reader that reached it would return a
    // notice and "host secret" rather than fail on the format and hide the mistake.
    write_file(secret, "0\n1\nhost secret\n");
    std::string path = "shared/" + name;
    switch (GetParam()) {
      case LINK_TO_HOST_FILE: ASSERT_EQ(0, symlink(secret.c_str(), path.c_str())); break;
      case DIRECTORY: ASSERT_EQ(0, mkdir(path.c_str(), 0775)); break;
      case FIFO: ASSERT_EQ(0, mkfifo(path.c_str(), 0664)); break;
      case LINKED_DIRECTORY:
        // shared/dir -> outside; the name reaches through it.
        ASSERT_EQ(0, symlink(outside.path().c_str(), "shared/dir"));
        break;
      case MAPPED_XATTR_LINK: {
        write_file(path, "0\n1\nhost secret\n");
        // The attribute holds the raw mode_t, not text. On the host the file remains regular, so
        // lstat alone would not show that the guest sees a link.
        const mode_t mode = S_IFLNK | 0777;
        ASSERT_EQ(0, setxattr(path.c_str(), "user.virtfs.mode", &mode, sizeof mode, 0));
        break;
      }
      case MAPPED_FILE_FIFO:
        write_file(path, "0\n1\nhost secret\n");
        make_dirs("shared/.virtfs_metadata");
        // Here the mode is decimal text in a record of the same name: S_IFIFO | 0644 is 4096 + 420
        // = 4516.
        write_file("shared/.virtfs_metadata/" + name,
                   "virtfs.uid=0\nvirtfs.gid=0\nvirtfs.mode=" + std::to_string(S_IFIFO | 0644) + "\n");
        break;
    }
  }
  // A linked directory is reached through "dir/secret", whatever name the test asks for. Tests
  // must use the returned name in vm, or they would look up an entry that plant() never made.
  std::string planted_name(const char* name) {
    return GetParam() == LINKED_DIRECTORY ? std::string("dir/secret") : std::string(name);
  }
};

TEST_P(PlantedFileTest, TrickleIsNeitherReadNorSentAndHostFileStays) {
  std::string name = planted_name("trickle");
  plant(name);
  vm.trickle_trigger_files = {name};
  relay_trickles(vm, client);
  EXPECT_TRUE(client.trickles.empty());
  EXPECT_TRUE(path_exists(outside.file("secret")));
  // Not a trickle file, so treated as absent: nothing of it is touched.
  struct stat st;
  // lstat looks at the entry itself, so a planted link is found without being followed; only
  // parent directories in the path are resolved.
  EXPECT_EQ(0, lstat(("shared/" + name).c_str(), &st));
}

TEST_P(PlantedFileTest, UploadIsNotRequested) {
  std::string name = planted_name("upload");
  plant(name);
  vm.intermediate_upload_files.resize(1);
  vm.intermediate_upload_files[0].file_name = name;
  relay_intermediate_uploads(vm, client);
  EXPECT_TRUE(client.uploads.empty());
}

TEST_P(PlantedFileTest, CompletionAndProgressNotRead) {
  std::string name = planted_name("done");
  plant(name);
  vm.completion_trigger_file = name;
  // Both readers get the same entry. Had the secret been read as progress, its last number, 1,
  // would have replaced the 0.5 below.
  vm.fraction_done_filename = name;
  int code = 0;
  bool notice = false;
  std::string message;
  read_completion_file(code, notice, message, vm);
  EXPECT_EQ("", message);
  double fraction = 0.5;
  read_fraction_done_file(fraction, vm);
  EXPECT_DOUBLE_EQ(0.5, fraction);
}

// The removal's result is ignored because it may differ by kind of entry; what counts is that the
// host's file survives.
TEST_P(PlantedFileTest, TemporaryExitRemovalDoesNotReachOutside) {
  std::string name = planted_name("later");
  plant(name);
  vm.temporary_exit_trigger_file = name;
  (void)remove_temporary_exit_file(vm);
  EXPECT_TRUE(path_exists(outside.file("secret")));
}

// The guest may leave such an entry in place for the whole job while the
// driver looks at it every pass or every tenth: one log line per name, not
// one every second, and a regular file written later under the name is
// relayed again.
TEST_F(GuestFilesTest, EntryLeftInPlaceIsReportedOnceAndARealFileLaterIsRelayed) {
  ASSERT_EQ(0, mkdir("shared/left_trickle", 0775));
  write_file("shared/left_trickle/inside", "a folder that holds a file cannot be removed");
  ASSERT_EQ(0, mkdir("shared/left_progress", 0775));
  ASSERT_EQ(0, mkfifo("shared/left_upload", 0664));
  vm.fraction_done_filename = "left_progress";
  vm.trickle_trigger_files = {"left_trickle"};
  vm.intermediate_upload_files.resize(1);
  vm.intermediate_upload_files[0].file_name = "left_upload";
  ::testing::internal::CaptureStderr();
  // Every pass uses the same vm and client, and the log is collected over all five, so a warning
  // repeated on each pass would be counted five times.
  for (int pass = 0; pass < 5; ++pass) {
    relay_trickles(vm, client);
    relay_intermediate_uploads(vm, client);
    double fraction = 0.5;
    read_fraction_done_file(fraction, vm);
    EXPECT_DOUBLE_EQ(0.5, fraction);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* name : {"left_trickle", "left_progress", "left_upload"}) {
    EXPECT_EQ(1,
              occurrences(log, std::string("'") + name + "' in the shared directory is not a regular file"))
        << name << "\n"
        << log;
  }
  // Not a trickle at all: nothing is reported, read or deleted.
  EXPECT_EQ(0, occurrences(log, "Reporting a trickle. (left_trickle)")) << log;
  EXPECT_TRUE(client.trickles.empty());
  EXPECT_TRUE(client.uploads.empty());

  // Replaces the folder with a regular file of the same name. Having been reported once must not
  // bar the name from later passes.
  remove_tree("shared/left_trickle");
  guest_writes("left_trickle", "<progress>1</progress>");
  relay_trickles(vm, client);
  ASSERT_EQ(1u, client.trickles.size());
  EXPECT_FALSE(path_exists("shared/left_trickle"));
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedFileTest,
                         ::testing::Values(LINK_TO_HOST_FILE, DIRECTORY, FIFO, LINKED_DIRECTORY,
                                           MAPPED_XATTR_LINK, MAPPED_FILE_FIFO));

// The guest's own regular files, and the host's that carry no guest type,
// are read as they are under either mapped model.
TEST_F(GuestFilesTest, FilesTheGuestMadeRegularUnderAMappedModelAreRead) {
  const mode_t regular = S_IFREG | 0644;
  // Covers a file with no guest type, one typed by attribute and one typed by record. The record
  // has only the mode line, so reading must not depend on owner lines.
  for (const char* name : {"plain", "with_attribute", "with_record"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("shared/") + name;
    write_file(path, "1\n");
    if (std::string(name) == "with_attribute") {
      ASSERT_EQ(0, setxattr(path.c_str(), "user.virtfs.mode", &regular, sizeof regular, 0));
    } else if (std::string(name) == "with_record") {
      make_dirs("shared/.virtfs_metadata");
      write_file(std::string("shared/.virtfs_metadata/") + name,
                 "virtfs.mode=" + std::to_string(regular) + "\n");
    }
    std::string text;
    EXPECT_EQ(0, read_shared_file(name, text));
    EXPECT_EQ("1\n", text);
  }
}

TEST_F(GuestFilesTest, NamesLeavingTheSharedDirectoryAreRefused) {
  write_file("victim", "slot file");
  write_file(outside.file("victim"), "host file");
  // The names climb out directly, start at the root, climb out after a first component, or are
  // empty. Both victims exist, so a refusal cannot be put down to a missing file.
  for (std::string name :
       {std::string("../victim"), outside.file("victim"), std::string("a/../../victim"), std::string("")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(shared_name_is_safe(name.c_str()));
    EXPECT_EQ(-1, open_shared_file(name.c_str()));
    EXPECT_NE(0, delete_shared_file(name.c_str()));
    vm.trickle_trigger_files = {name};
    relay_trickles(vm, client);
  }
  EXPECT_TRUE(client.trickles.empty());
  EXPECT_TRUE(path_exists("victim"));
  EXPECT_TRUE(path_exists(outside.file("victim")));
  // Subdirectories are allowed: only names that leave "shared", or are empty, are refused.
  EXPECT_TRUE(shared_name_is_safe("sub/dir/file"));
}

TEST_F(GuestFilesTest, CopyIntoSharedNeverWritesThroughAPlantedLink) {
  write_file("input.dat", "job input");
  std::string target = outside.file("target");
  // The link's target does not exist yet, so a copy that followed the link would create it; its
  // absence below is the proof.
  ASSERT_EQ(0, symlink(target.c_str(), "shared/input.dat"));
  EXPECT_NE(0, copy_into_shared("input.dat", "input.dat"));
  EXPECT_FALSE(path_exists(target));
  // With the link gone the same call succeeds, which shows that the link alone caused the refusal.
  unlink("shared/input.dat");
  EXPECT_EQ(0, copy_into_shared("input.dat", "input.dat"));
  EXPECT_EQ("job input", read_file("shared/input.dat"));
}

}  // namespace
}  // namespace gk_test

namespace gk_test {
namespace {

TEST_F(GuestFilesTest, UnsafeNamesAreDroppedOnceAtStart) {
  vm.completion_trigger_file = "../done";
  vm.temporary_exit_trigger_file = "later";
  vm.fraction_done_filename = "/etc/passwd";
  vm.trickle_trigger_files = {"ok_trickle", "../../bad"};
  vm.intermediate_upload_files.resize(2);
  vm.intermediate_upload_files[0].file_name = "/tmp/x";
  vm.intermediate_upload_files[1].file_name = "part";
  // A single name that is refused becomes empty, which then means no such file, while a refused
  // list entry is erased. The rest move up, so "part" goes from index 1 to 0.
  drop_unsafe_guest_file_names(vm);
  EXPECT_EQ("", vm.completion_trigger_file);
  EXPECT_EQ("later", vm.temporary_exit_trigger_file);
  EXPECT_EQ("", vm.fraction_done_filename);
  EXPECT_EQ(std::vector<std::string>{"ok_trickle"}, vm.trickle_trigger_files);
  ASSERT_EQ(1u, vm.intermediate_upload_files.size());
  EXPECT_EQ("part", vm.intermediate_upload_files[0].file_name);
}

}  // namespace
}  // namespace gk_test
