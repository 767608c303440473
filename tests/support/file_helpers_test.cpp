/*
 * Runs the file helpers against real files in a scratch folder that is new for each test. The
 * fixture replaces the clock of their retry loops with a fake one that records each wait and moves
 * only when they sleep; its on_wait hook lets a test change the disk or errno between two
 * attempts. The waits are drawn from rand(), so seeding it with SEED lets a test predict them
 * exactly. RenameTest also swaps the two steps of a rename, and the lock tests fork children,
 * because fcntl locks conflict only between processes.
 */
#include "support/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

using gk_test::read_file;
using gk_test::TempDir;
using gk_test::write_file;

// The retry loops' clock: it moves only when they sleep.
using FakeRetryClock = gk_test::FakeSleepClock;

// Any value would do, as long as the prediction and the helper start the sequence from the same
// one.
constexpr unsigned SEED = 12345;

// The first n waits of the rand() sequence after srand(SEED), scaled to
// max_wait: the schedule the helpers must follow.
std::vector<double> expected_waits(size_t n, double max_wait) {
  srand(SEED);
  std::vector<double> waits;
  for (size_t i = 0; i < n; i++) waits.push_back(static_cast<double>(rand()) / RAND_MAX * max_wait);
  // Rewinds the sequence so that a helper called next draws the very numbers just predicted.
  srand(SEED);
  return waits;
}

// Puts the fake retry clock in place and seeds rand() before each test, then gives the earlier
// environment back. Tests that must feel real delays switch over with use_real_clock.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRetryClock::reset(1000);
    previous_ = set_file_retry_env({FakeRetryClock::now, FakeRetryClock::sleep});
    srand(SEED);
  }
  void TearDown() override {
    set_file_retry_env(previous_);
    // The hook is static and would outlive the test, while the lambda in it may refer to the
    // test's own variables.
    FakeRetryClock::on_wait = nullptr;
  }
  // Puts back the environment from before SetUp. TearDown sets the same one again, which changes
  // nothing.
  void use_real_clock() { set_file_retry_env(previous_); }
  std::string path(const std::string& name) const { return dir_.file(name); }

  TempDir dir_{"gk-files"};

 private:
  FILE_RETRY_ENV previous_;
};

void expect_waits(const std::vector<double>& expected) {
  // Stops this helper before the loop could index past the shorter list. An ASSERT leaves only the
  // function it stands in, so the calling test goes on.
  ASSERT_EQ(expected.size(), FakeRetryClock::waits.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_DOUBLE_EQ(expected[i], FakeRetryClock::waits[i]) << "wait " << i;
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  // lstat reads the entry itself, so a link is not followed. The mask keeps the permission, set-id
  // and sticky bits and drops the file type.
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- open_file

TEST_F(FileHelpersTest, OpenMissingFileForReadingFailsWithoutWaiting) {
  // "r+" can write but, like "r", never creates a file, so a missing file is final and not worth a
  // wait.
  for (const char* mode : {"r", "rb", "r+"}) {
    EXPECT_EQ(nullptr, open_file(path("missing").c_str(), mode)) << mode;
  }
  EXPECT_TRUE(FakeRetryClock::waits.empty());
}

// The parent folder is missing, so the open fails each time. A wait that runs its full length
// earns one more attempt and no further ones.
TEST_F(FileHelpersTest, OpenFailureWithoutSignalWaitsOnceThenGivesUp) {
  std::vector<double> expected = expected_waits(1, 1.0);
  EXPECT_EQ(nullptr, open_file(path("no-folder/file").c_str(), "w"));
  expect_waits(expected);
  EXPECT_LE(FakeRetryClock::waits[0], 1.0);
}

TEST_F(FileHelpersTest, OpenRetriesFiveTimesWhileWaitsAreInterrupted) {
  std::vector<double> expected = expected_waits(5, 1.0);
  // Leaves errno as an interrupted sleep would, which makes the loop go on until it has waited
  // five times.
  FakeRetryClock::on_wait = [](size_t) { errno = EINTR; };
  EXPECT_EQ(nullptr, open_file(path("no-folder/file").c_str(), "w"));
  expect_waits(expected);
}

TEST_F(FileHelpersTest, OpenSucceedsWhenTheObstacleGoesDuringRetries) {
  std::string folder = path("late-folder");
  // The folder appears during the third wait, so the attempt after it succeeds and three waits are
  // recorded. errno is set last because mkdir may change it.
  FakeRetryClock::on_wait = [folder](size_t n) {
    if (n == 3) mkdir(folder.c_str(), 0700);
    errno = EINTR;
  };
  FILE* f = open_file((folder + "/file").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  EXPECT_EQ(3u, FakeRetryClock::waits.size());
  EXPECT_TRUE(gk_test::path_exists(folder + "/file"));
}

TEST_F(FileHelpersTest, OpenWaitIsRealAndAtMostOneSecond) {
  use_real_clock();
  // Predicts the first wait and rewinds the sequence, so the real sleep below must last this long,
  // give or take the clock's error.
  double expected = expected_waits(1, 1.0)[0];
  double start = wall_clock();
  EXPECT_EQ(nullptr, open_file(path("no-folder/file").c_str(), "w"));
  double elapsed = wall_clock() - start;
  EXPECT_GE(elapsed, expected - 0.011);
  EXPECT_LT(elapsed, expected + 0.2);
  EXPECT_LT(elapsed, 1.2);
}

// Without the flag, a program started by this process would inherit the open file.
TEST_F(FileHelpersTest, OpenedStreamIsCloseOnExec) {
  FILE* f = open_file(path("new").c_str(), "w");
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
}

// ---------------------------------------------------------------- delete_file

TEST_F(FileHelpersTest, DeleteRemovesFilesAndLinks) {
  write_file(path("target"), "keep");
  write_file(path("plain"), "x");
  ASSERT_EQ(0, symlink("target", path("link").c_str()));
  ASSERT_EQ(0, symlink("nowhere", path("dangling").c_str()));
  // A link goes without its target, even when it leads nowhere, and a name that was never there
  // counts as deleted.
  for (const char* name : {"plain", "link", "dangling", "never-there"}) {
    EXPECT_EQ(0, delete_file(path(name).c_str())) << name;
    EXPECT_FALSE(gk_test::path_exists(path(name))) << name;
  }
  EXPECT_EQ("keep", read_file(path("target")));
  EXPECT_TRUE(FakeRetryClock::waits.empty());
}

// unlink() refuses a directory, root included: the path stays undeletable.
std::string make_undeletable(const TempDir& dir) {
  std::string blocked = dir.file("blocked");
  gk_test::make_dirs(blocked);
  // With a file inside, the folder would withstand rmdir() as well.
  write_file(blocked + "/inside", "x");
  return blocked;
}

TEST_F(FileHelpersTest, DeleteGivesUpAfterFiveSecondsOfRandomWaits) {
  std::string blocked = make_undeletable(dir_);
  // Emptied first so that the name found there at the end can only come from this call.
  zemlo_failed_file[0] = 0;
  EXPECT_EQ(ERR_UNLINK, delete_file(blocked.c_str()));

  // Waits of 0 to 2 seconds from the rand() sequence, until 5 seconds have
  // passed since the first failure.
  const std::vector<double>& waits = FakeRetryClock::waits;
  ASSERT_FALSE(waits.empty());
  // SetUp has seeded the sequence, so it can be predicted afterwards, once the number of waits is
  // known.
  expect_waits(expected_waits(waits.size(), 2.0));
  double total = 0;
  for (double w : waits) {
    EXPECT_LE(w, 2.0);
    total += w;
  }
  EXPECT_GE(total, 5.0);
  // Before the last wait less than 5 seconds had passed: the loop gives up at the first failure
  // after the limit and doesn't wait again.
  EXPECT_LT(total - waits.back(), 5.0);
  EXPECT_EQ(blocked, zemlo_failed_file);
}

TEST_F(FileHelpersTest, DeleteSucceedsWhenTheObstacleGoesDuringRetries) {
  // Two ways for the obstacle to go: a plain file in its place is unlinked by the next attempt,
  // and a path that has vanished counts as deleted.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"replaced by a file",
       [](const std::string& p) {
         gk_test::remove_tree(p);
         write_file(p, "x");
       }},
      {"removed by someone else", [](const std::string& p) { gk_test::remove_tree(p); }},
  };
  for (const Case& c : cases) {
    std::string blocked = make_undeletable(dir_);
    // The recorded waits carry over from the previous round, and both the hook's count and the
    // check below start from none.
    FakeRetryClock::waits.clear();
    // Attempts one and two fail, each followed by a wait. The change comes during the second wait,
    // so the third attempt succeeds with two waits recorded.
    FakeRetryClock::on_wait = [&](size_t n) {
      if (n == 2) c.change(blocked);
    };
    EXPECT_EQ(0, delete_file(blocked.c_str())) << c.what;
    EXPECT_EQ(2u, FakeRetryClock::waits.size()) << c.what;
    EXPECT_FALSE(gk_test::path_exists(blocked)) << c.what;
  }
}

TEST_F(FileHelpersTest, DeleteOfUndeletablePathTakesAboutFiveRealSeconds) {
  use_real_clock();
  std::string blocked = make_undeletable(dir_);
  double start = wall_clock();
  EXPECT_EQ(ERR_UNLINK, delete_file(blocked.c_str()));
  double elapsed = wall_clock() - start;
  EXPECT_GE(elapsed, 4.99);
  // The last wait begins before 5 seconds have passed and lasts 2 at most, so 7 seconds is the
  // longest run, plus some slack.
  EXPECT_LT(elapsed, 7.3);
  EXPECT_EQ(blocked, zemlo_failed_file);
}

// ---------------------------------------------------------------- tests and folders

TEST_F(FileHelpersTest, TypeTestsTellLinksFromWhatTheyName) {
  gk_test::make_dirs(path("dir"));
  write_file(path("file"), "x");
  ASSERT_EQ(0, symlink("dir", path("dir-link").c_str()));
  ASSERT_EQ(0, symlink("nowhere", path("dangling").c_str()));
  // file_exists follows links, so a dangling one does not exist for it. is_directory and
  // is_symbolic_link look at the entry itself, so a link to a folder is a link and not a folder.
  struct Case {
    const char* name;
    bool exists, directory, link;
  } cases[] = {
      {"dir", true, true, false},       {"file", true, false, false},     {"dir-link", true, false, true},
      {"dangling", false, false, true}, {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    std::string p = path(c.name);
    EXPECT_EQ(c.exists, file_exists(p.c_str())) << c.name;
    EXPECT_EQ(c.directory, is_directory(p.c_str())) << c.name;
    EXPECT_EQ(c.link, is_symbolic_link(p.c_str())) << c.name;
  }
}

TEST_F(FileHelpersTest, MakeDirectoryIgnoresUmaskAndKeepsExisting) {
  // This mask would cut a new folder's 0771 down to 0700, so the helper has to get round it and
  // then put it back.
  mode_t old_mask = umask(077);
  EXPECT_EQ(0, make_directory(path("new").c_str()));
  // umask() returns the mask it replaces, so this call checks that the helper restored 077 and
  // also brings back the test's own mask.
  EXPECT_EQ(077u, umask(old_mask)) << "the umask was not restored";
  EXPECT_EQ(0771u, mode_of(path("new")));

  // An existing folder is a success and keeps its mode; a file of that name or a missing parent is
  // an error.
  ASSERT_EQ(0, mkdir(path("old").c_str(), 0700));
  EXPECT_EQ(0, make_directory(path("old").c_str()));
  EXPECT_EQ(0700u, mode_of(path("old")));

  write_file(path("file"), "x");
  EXPECT_EQ(ERR_MKDIR, make_directory(path("file").c_str()));
  EXPECT_EQ(ERR_MKDIR, make_directory(path("no-parent/child").c_str()));
}

// ---------------------------------------------------------------- copy_file

TEST_F(FileHelpersTest, CopyReproducesBytesAndMode) {
  std::string big;
  // Since 7 is odd, each run of 256 bytes holds all byte values, NUL included, so a copy that
  // treats the data as text would fail.
  for (int i = 0; i < 200000; i++) big += static_cast<char>(i * 7 % 256);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  } cases[] = {{"empty", "", 0600}, {"big", big, 0640}, {"small", "hello\n", 0755}};
  for (const Case& c : cases) {
    std::string from = path(c.name), to = path(std::string(c.name) + ".copy");
    write_file(from, c.content);
    ASSERT_EQ(0, chmod(from.c_str(), c.mode));
    // The old text is longer than the empty and the small source, so a copy that doesn't cut the
    // target first leaves a tail.
    write_file(to, "an older, longer text to be replaced completely");
    EXPECT_EQ(0, copy_file(from.c_str(), to.c_str())) << c.name;
    EXPECT_EQ(c.content, read_file(to)) << c.name;
    EXPECT_EQ(c.mode, mode_of(to)) << c.name;
  }
}

TEST_F(FileHelpersTest, CopyThroughLinkTakesTheFilesModeNotTheLinks) {
  write_file(path("real"), "data");
  // On Linux a link's own mode reads 0777, so 0600 on the copy must come from the file behind the
  // link.
  ASSERT_EQ(0, chmod(path("real").c_str(), 0600));
  ASSERT_EQ(0, symlink("real", path("link").c_str()));
  EXPECT_EQ(0, copy_file(path("link").c_str(), path("copy").c_str()));
  EXPECT_EQ("data", read_file(path("copy")));
  EXPECT_EQ(0600u, mode_of(path("copy")));
}

TEST_F(FileHelpersTest, CopyGivesTheSourcesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  write_file(path("owned"), "x");
  // Plain numbers will do; no account needs to exist for them.
  ASSERT_EQ(0, chown(path("owned").c_str(), 4321, 4322));
  EXPECT_EQ(0, copy_file(path("owned").c_str(), path("copy").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(path("copy").c_str(), &st));
  EXPECT_EQ(4321u, st.st_uid);
  EXPECT_EQ(4322u, st.st_gid);
}

TEST_F(FileHelpersTest, CopyFailures) {
  write_file(path("source"), "x");
  gk_test::make_dirs(path("a-folder"));
  struct Case {
    const char* from;
    const char* to;
    int rc;
  } cases[] = {
      {"missing", "copy1", ERR_FOPEN},
      {"source", "no-folder/copy", ERR_FOPEN},
      {"a-folder", "copy2", ERR_FREAD},  // opens, but cannot be read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, copy_file(path(c.from).c_str(), path(c.to).c_str())) << c.from;
  }
  // A missing source must not leave an empty target behind.
  EXPECT_FALSE(gk_test::path_exists(path("copy1")));
}

// ---------------------------------------------------------------- reading

TEST_F(FileHelpersTest, FileLength) {
  write_file(path("f"), std::string(1234, 'x'));
  double size = -1;
  EXPECT_EQ(0, file_length(path("f").c_str(), size));
  EXPECT_EQ(1234, size);
  // Reset so that the check below shows that a failed call leaves the caller's value alone.
  size = -1;
  EXPECT_EQ(ERR_NOT_FOUND, file_length(path("missing").c_str(), size));
  EXPECT_EQ(-1, size);
}

// VM logs and disks grow past 2 GiB; on the 32-bit target such a file must
// not read as missing. A sparse file costs no disk space.
TEST_F(FileHelpersTest, FilesBeyondTwoGigabytesAreSeenAndTheirTailRead) {
  const std::string big = path("big");
  // The cast comes before the shift because 3 << 30 doesn't fit in a 32-bit int.
  const off_t three_gib = static_cast<off_t>(3) << 30;
  FILE* f = fopen(big.c_str(), "w");
  ASSERT_NE(nullptr, f);
  // Writing four bytes from here makes the file exactly 3 GiB long, nearly all of it a hole.
  ASSERT_EQ(0, fseeko(f, three_gib - 4, SEEK_SET));
  fputs("tail", f);
  fclose(f);
  EXPECT_TRUE(file_exists(big.c_str()));
  double size = -1;
  EXPECT_EQ(0, file_length(big.c_str(), size));
  EXPECT_DOUBLE_EQ(static_cast<double>(three_gib), size);
  std::string text;
  // Reading the last four bytes takes a seek beyond 2 GiB, which a 32-bit offset could not
  // express.
  EXPECT_EQ(0, read_file_to_string(big.c_str(), text, 4, true));
  EXPECT_EQ("tail", text);
  FILE* opened = open_file(big.c_str(), "r");
  EXPECT_NE(nullptr, opened);
  if (opened) fclose(opened);
}

TEST_F(FileHelpersTest, ReadWholeHeadOrTail) {
  write_file(path("f"), "0123456789");
  // A limit of 0 means no limit, and one larger than the file, such as 20 for 10 bytes, gives the
  // whole file from either end.
  struct Case {
    unsigned max_len;
    bool tail;
    const char* text;
  } cases[] = {
      {0, false, "0123456789"}, {0, true, "0123456789"},  {4, false, "0123"},
      {4, true, "6789"},        {10, true, "0123456789"}, {20, true, "0123456789"},
  };
  for (const Case& c : cases) {
    // Old content in the string must be replaced, not added to.
    std::string text = "stale";
    EXPECT_EQ(0, read_file_to_string(path("f").c_str(), text, c.max_len, c.tail));
    EXPECT_EQ(c.text, text) << c.max_len << (c.tail ? " tail" : " head");

    char* buf = nullptr;
    ASSERT_EQ(0, read_file_to_buffer(path("f").c_str(), buf, c.max_len, c.tail));
    EXPECT_STREQ(c.text, buf);
    // The buffer comes from the C allocator and belongs to the caller, who must free it.
    free(buf);
  }
}

TEST_F(FileHelpersTest, ReadKeepsBytesAfterNulInTheBufferOnly) {
  write_file(path("f"), std::string("ab\0cd", 5));
  char* buf = nullptr;
  ASSERT_EQ(0, read_file_to_buffer(path("f").c_str(), buf));
  // Compares six bytes: the five from the file and the NUL that the reader adds after them. The
  // string form below ends at the first NUL in the data.
  EXPECT_EQ(0, memcmp(buf, "ab\0cd\0", 6));
  free(buf);
  std::string text;
  EXPECT_EQ(0, read_file_to_string(path("f").c_str(), text));
  EXPECT_EQ("ab", text);
}

TEST_F(FileHelpersTest, ReadMissingFile) {
  // A failed read empties the string, and the buffer form leaves the pointer null, so there is
  // nothing to free.
  std::string text = "stale";
  EXPECT_EQ(ERR_NOT_FOUND, read_file_to_string(path("missing").c_str(), text));
  EXPECT_EQ("", text);
  char* buf = nullptr;
  EXPECT_EQ(ERR_NOT_FOUND, read_file_to_buffer(path("missing").c_str(), buf));
  EXPECT_EQ(nullptr, buf);
}

TEST_F(FileHelpersTest, AbsolutePathPutsTheCurrentDirectoryInFront) {
  char cwd[PATH_BUFFER_SIZE];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  char buf[PATH_BUFFER_SIZE];
  EXPECT_EQ(0, current_dir(buf));
  EXPECT_STREQ(cwd, buf);
  // An empty path gives the current directory itself, with no slash added.
  EXPECT_EQ(0, absolute_path("", buf));
  EXPECT_STREQ(cwd, buf);
  EXPECT_EQ(0, absolute_path("shared/file.txt", buf));
  EXPECT_EQ(std::string(cwd) + "/shared/file.txt", buf);
  // A path too long for the buffer is cut to fit and the call still returns 0, so the result alone
  // doesn't tell the caller about the loss.
  std::string long_name(5000, 'n');
  EXPECT_EQ(0, absolute_path(long_name.c_str(), buf));
  EXPECT_EQ(PATH_BUFFER_SIZE - 1, strlen(buf));
}

TEST_F(FileHelpersTest, ListingSkipsEveryDotName) {
  for (const char* name : {"a", "b.txt", ".hidden", "..x"}) write_file(path(name), "");
  gk_test::make_dirs(path("sub"));
  // Skips any name that begins with a dot, not just "." and "..". The names go into a set because
  // the order in a directory is not defined.
  DIR_LISTING listing(dir_.path().c_str());
  std::set<std::string> names;
  std::string name;
  while (listing.scan(name)) names.insert(name);
  EXPECT_EQ((std::set<std::string>{"a", "b.txt", "sub"}), names);

  // Creating a listing of a missing folder reports nothing; the first scan simply finds no entry.
  DIR_LISTING missing(path("missing").c_str());
  EXPECT_FALSE(missing.scan(name));
}

// ---------------------------------------------------------------- FCNTL_LOCK

// Tries the lock in a child process; returns the child's result code.
int lock_result_in_child(const std::string& path) {
  // The child is needed because a process is never refused a lock that it holds itself.
  pid_t pid = fork();
  if (pid == 0) {
    FCNTL_LOCK lock;
    // An exit status holds 0 to 255, so the negative error code is sent with its sign turned and
    // turned back below. _exit skips the exit handlers and unwritten output that the child copied
    // from the test program.
    _exit(-lock.lock(path.c_str()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was killed gives 1, which matches neither success nor a negative error code.
  return WIFEXITED(status) ? -WEXITSTATUS(status) : 1;
}

TEST_F(FileHelpersTest, LockHeldByAnotherProcessIsRefusedUntilItExits) {
  std::string lock_path = path("zemlo_lockfile");
  // The first pipe tells the parent how the holder's attempt went; the second keeps the holder
  // alive, and its lock with it, until the parent writes.
  int locked_pipe[2], release_pipe[2];
  ASSERT_EQ(0, pipe(locked_pipe));
  ASSERT_EQ(0, pipe(release_pipe));
  pid_t holder = fork();
  if (holder == 0) {
    FCNTL_LOCK lock;
    char result = static_cast<char>(-lock.lock(lock_path.c_str()));
    if (write(locked_pipe[1], &result, 1) != 1) _exit(2);
    if (read(release_pipe[0], &result, 1) != 1) _exit(3);
    _exit(0);
  }
  char result = -1;
  // Blocks until the holder has tried the lock, so the parent's own attempt can't come first.
  ASSERT_EQ(1, read(locked_pipe[0], &result, 1));
  ASSERT_EQ(0, result) << "the holder could not take the lock";

  FCNTL_LOCK mine;
  EXPECT_EQ(ERR_FCNTL, mine.lock(lock_path.c_str()));
  EXPECT_FALSE(mine.locked);
  EXPECT_GE(mine.fd, 0) << "the file stays open for a later attempt";
  EXPECT_EQ(holder, lock_holder(lock_path.c_str()));

  ASSERT_EQ(1, write(release_pipe[1], "x", 1));
  int status = 0;
  // The kernel drops a process's locks when it ends, so once the wait returns the file has no
  // holder.
  waitpid(holder, &status, 0);
  EXPECT_EQ(0, lock_holder(lock_path.c_str())) << "the holder has ended";
  EXPECT_EQ(0, mine.lock(lock_path.c_str()));
  EXPECT_TRUE(mine.locked);
  EXPECT_TRUE(fcntl(mine.fd, F_GETFD) & FD_CLOEXEC);
  for (int fd : {locked_pipe[0], locked_pipe[1], release_pipe[0], release_pipe[1]}) close(fd);
}

// Asking who holds a lock creates nothing and takes no lock.
TEST_F(FileHelpersTest, LockHolderOfAMissingFileIsNoneAndCreatesNothing) {
  std::string lock_path = path("zemlo_lockfile");
  EXPECT_EQ(0, lock_holder(lock_path.c_str()));
  EXPECT_FALSE(gk_test::path_exists(lock_path));
  write_file(lock_path, "");
  EXPECT_EQ(0, lock_holder(lock_path.c_str()));
  // The attempt is made in a child because a lock left over in this process would not be refused
  // to this process.
  EXPECT_EQ(0, lock_result_in_child(lock_path)) << "a lock was left taken";
}

TEST_F(FileHelpersTest, LockIsReleasedByUnlockAndByDestruction) {
  std::string lock_path = path("lockfile");
  {
    FCNTL_LOCK lock;
    ASSERT_EQ(0, lock.lock(lock_path.c_str()));
    // The mask can't be read without setting it, so it is set to 0 and put straight back.
    mode_t mask = umask(0);
    umask(mask);
    // The file is created with 0664 less the umask, for example 0644 under a mask of 022.
    EXPECT_EQ(0664u & ~mask, mode_of(lock_path));
    EXPECT_EQ(ERR_FCNTL, lock_result_in_child(lock_path));
  }
  EXPECT_TRUE(gk_test::path_exists(lock_path)) << "destruction keeps the file";
  // The file is still there, but closing it gave up the lock, so another process gets it.
  EXPECT_EQ(0, lock_result_in_child(lock_path));

  FCNTL_LOCK lock;
  ASSERT_EQ(0, lock.lock(lock_path.c_str()));
  EXPECT_EQ(ERR_FCNTL, lock_result_in_child(lock_path));
  EXPECT_EQ(0, lock.unlock(lock_path.c_str()));
  EXPECT_FALSE(lock.locked);
  EXPECT_EQ(-1, lock.fd);
  EXPECT_FALSE(gk_test::path_exists(lock_path)) << "unlock deletes the file";
  // unlock deleted the file, so the child creates it anew and locks that one.
  EXPECT_EQ(0, lock_result_in_child(lock_path));
}

// After a failed open there is no descriptor to keep, unlike after a refused lock, where the file
// stays open.
TEST_F(FileHelpersTest, LockInMissingFolderFailsToOpen) {
  FCNTL_LOCK lock;
  EXPECT_EQ(ERR_OPEN, lock.lock(path("no-folder/lockfile").c_str()));
  EXPECT_EQ(-1, lock.fd);
  EXPECT_FALSE(lock.locked);
}

// ------------------------------------------------- more tests, scans, trees

TEST_F(FileHelpersTest, TypeTestsWithAndWithoutFollowingLinks) {
  write_file(path("file"), "x");
  gk_test::make_dirs(path("dir"));
  ASSERT_EQ(0, symlink("file", path("to-file").c_str()));
  ASSERT_EQ(0, symlink("dir", path("to-dir").c_str()));
  ASSERT_EQ(0, symlink("missing", path("dangling").c_str()));
  // The names ending in _follow ask about what a link leads to, and the others about the entry
  // itself: to-file is regular only when followed, and a dangling link exists only when not
  // followed.
  struct Case {
    const char* name;
    bool exists_nofollow, regular, regular_follow, directory_follow;
  } cases[] = {
      {"file", true, true, true, false},       {"dir", true, false, false, true},
      {"to-file", true, false, true, false},   {"to-dir", true, false, false, true},
      {"dangling", true, false, false, false}, {"missing", false, false, false, false},
  };
  for (const Case& c : cases) {
    std::string p = path(c.name);
    EXPECT_EQ(c.exists_nofollow, file_exists_nofollow(p.c_str())) << c.name;
    EXPECT_EQ(c.regular, is_regular_file(p.c_str())) << c.name;
    EXPECT_EQ(c.regular_follow, is_regular_file_follow(p.c_str())) << c.name;
    EXPECT_EQ(c.directory_follow, is_directory_follow(p.c_str())) << c.name;
  }
}

TEST_F(FileHelpersTest, DirectoryIsEmptyAndItsEntriesAreScannedWithDotNames) {
  gk_test::make_dirs(path("d"));
  EXPECT_TRUE(directory_is_empty(path("d").c_str()));
  // A folder that doesn't exist counts as empty, so this test alone doesn't prove that there is a
  // folder.
  EXPECT_TRUE(directory_is_empty(path("missing").c_str()));
  // A dot name makes the folder non-empty, and the stream below returns it too, unlike
  // DIR_LISTING.
  write_file(path("d/.hidden"), "");
  EXPECT_FALSE(directory_is_empty(path("d").c_str()));
  write_file(path("d/a-rather-long-name"), "");

  DIR* dir = open_dir_stream(path("d").c_str());
  ASSERT_NE(nullptr, dir);
  std::set<std::string> names;
  // Eight bytes hold seven characters and a NUL: ".hidden" just fits, and the longer name is cut
  // to "a-rathe" without an error.
  char name[8];
  while (next_dir_entry(name, dir, sizeof name) == 0) names.insert(name);
  EXPECT_EQ((std::set<std::string>{".hidden", "a-rathe"}), names);
  // The end of the folder is reported as ERR_READDIR, and asking again gives the same answer.
  EXPECT_EQ(ERR_READDIR, next_dir_entry(name, dir, sizeof name));
  close_dir_stream(dir);
  // Closing a null stream is allowed, so a caller may close without checking whether the open
  // worked.
  close_dir_stream(nullptr);
  EXPECT_EQ(nullptr, open_dir_stream(path("missing").c_str()));
}

TEST_F(FileHelpersTest, MakeParentDirsMakesAllButTheLastPart) {
  EXPECT_EQ(0, make_parent_dirs(dir_.path().c_str(), "a/b/c.txt"));
  EXPECT_TRUE(is_directory(path("a/b").c_str()));
  EXPECT_FALSE(gk_test::path_exists(path("a/b/c.txt")));
  EXPECT_EQ(0, make_parent_dirs(dir_.path().c_str(), "a/b/d.txt")) << "existing folders are fine";
  // Without a slash there is no folder to make, and that is a success.
  EXPECT_EQ(0, make_parent_dirs(dir_.path().c_str(), "plain.txt"));

  write_file(path("file"), "x");
  EXPECT_EQ(ERR_MKDIR, make_parent_dirs(dir_.path().c_str(), "file/x/y.txt"));
  // ".." as a whole part is refused wherever it stands, so nothing is made outside the base
  // folder.
  EXPECT_EQ(ERR_BAD_FILENAME, make_parent_dirs(path("a").c_str(), "../up/y.txt"));
  EXPECT_EQ(ERR_BAD_FILENAME, make_parent_dirs(path("a").c_str(), "b/../../up/y.txt"));
  EXPECT_FALSE(gk_test::path_exists(path("up")));
  EXPECT_EQ(0, make_parent_dirs(path("a").c_str(), "..name/y.txt")) << "a name may begin with dots";

  std::string base = dir_.path();
  // Base, slash and this name come to exactly PATH_BUFFER_SIZE characters, which leaves no byte
  // for the NUL: one character too many.
  std::string relative = "n/" + std::string(PATH_BUFFER_SIZE - base.size() - 3, 'x');
  EXPECT_EQ(ERR_BUFFER_OVERFLOW, make_parent_dirs(base.c_str(), relative.c_str()));
  // The length is refused before the first folder is made.
  EXPECT_FALSE(gk_test::path_exists(path("n")));
}

TEST_F(FileHelpersTest, TouchRemoveTruncateAndGroup) {
  EXPECT_EQ(0, touch_file(path("new").c_str()));
  EXPECT_EQ("", read_file(path("new")));
  write_file(path("kept"), "data");
  // Touching a file that exists must keep its content.
  EXPECT_EQ(0, touch_file(path("kept").c_str()));
  EXPECT_EQ("data", read_file(path("kept")));
  EXPECT_EQ(ERR_FOPEN, touch_file(path("no-folder/x").c_str()));

  EXPECT_EQ(0, truncate_file(path("kept").c_str(), 2));
  EXPECT_EQ("da", read_file(path("kept")));
  // A size beyond the end lengthens the file with NUL bytes.
  EXPECT_EQ(0, truncate_file(path("kept").c_str(), 5));
  EXPECT_EQ(std::string("da\0\0\0", 5), read_file(path("kept")));
  // The size is a double, so values that no file offset can hold have to be refused before the
  // conversion: one below zero, NaN and one far too large.
  for (double bad : {-1.0, std::nan(""), 1e30}) {
    EXPECT_EQ(ERR_TRUNCATE, truncate_file(path("kept").c_str(), bad)) << bad;
  }
  EXPECT_EQ(ERR_TRUNCATE, truncate_file(path("missing").c_str(), 0));

  gk_test::make_dirs(path("d"));
  EXPECT_EQ(0, remove_dir(path("d").c_str()));
  // The folder is already gone: unlike delete_file, remove_dir treats a missing path as an error.
  EXPECT_EQ(ERR_RMDIR, remove_dir(path("d").c_str()));
  EXPECT_EQ(ERR_RMDIR, remove_dir(path("kept").c_str()));

  // Our own group, or for root any other one.
  gid_t gid = getgid() ? getgid() : 1;
  EXPECT_EQ(0, change_group(path("missing").c_str(), 0)) << "group 0 means leave it";
  EXPECT_EQ(ERR_CHOWN, change_group(path("missing").c_str(), gid));
  EXPECT_EQ(0, change_group(path("kept").c_str(), gid));
  struct stat st;
  ASSERT_EQ(0, stat(path("kept").c_str(), &st));
  EXPECT_EQ(gid, st.st_gid);
  // Only the group changes; the owner stays.
  EXPECT_EQ(geteuid(), st.st_uid);
}

// rename(2) fails as it does between two file systems.
int rename_across_devices(const char*, const char*) {
  // EXDEV is what the system reports when the two paths lie on different file systems, and it
  // sends rename_file on to the mv step.
  errno = EXDEV;
  return -1;
}
// Stands in for the mv step, which reports an error code of its own rather than -1 and errno.
int move_fails(const char*, const char*) { return ERR_RENAME; }

// Adds control over the two steps of rename_file, the rename call and the mv program behind it. A
// test forces either to fail while the retry clock stays fake.
class RenameTest : public FileHelpersTest {
 protected:
  void TearDown() override {
    set_rename_env(real_);
    // The base class still has to restore the retry clock and drop the hook.
    FileHelpersTest::TearDown();
  }
  void force(const RENAME_ENV& env) { set_rename_env(env); }

  // Starts from the real attempts; the previous environment comes back after.
  RENAME_ENV real_ = set_rename_env({::rename, run_mv_program});
};

TEST_F(RenameTest, RenameWithinAFolder) {
  write_file(path("a"), "A");
  EXPECT_EQ(0, rename_file(path("a").c_str(), path("b").c_str()));
  EXPECT_EQ("A", read_file(path("b")));
  EXPECT_FALSE(gk_test::path_exists(path("a")));
  EXPECT_TRUE(FakeRetryClock::waits.empty());
}

TEST_F(RenameTest, FallbackMovesWithMvAndTakesNamesAsTheyAre) {
  force({rename_across_devices, run_mv_program});
  // Names a shell or mv's option parser would misread.
  for (const char* name : {"-f", "with space", "semi;colon $(touch pwned)", "--help"}) {
    write_file(path(name), name);
    std::string target = path(std::string("moved ") + name);
    EXPECT_EQ(0, rename_file(path(name).c_str(), target.c_str())) << name;
    EXPECT_EQ(name, read_file(target)) << name;
    EXPECT_FALSE(gk_test::path_exists(path(name))) << name;
  }
  // A relative name, because a shell that ran the touch would leave the file in the current
  // directory and not in the scratch folder.
  EXPECT_FALSE(gk_test::path_exists("pwned"));
  EXPECT_TRUE(FakeRetryClock::waits.empty());
}

TEST_F(RenameTest, FallbackNeverMovesIntoAFolderOfTheTargetsName) {
  force({rename_across_devices, run_mv_program});
  write_file(path("a"), "A");
  gk_test::make_dirs(path("folder"));
  // Plain mv would put the file at folder/a and report success, so the caller would look for it in
  // the wrong place.
  EXPECT_EQ(ERR_RENAME, rename_file(path("a").c_str(), path("folder").c_str()));
  EXPECT_FALSE(gk_test::path_exists(path("folder/a")));
  EXPECT_EQ("A", read_file(path("a")));
}

TEST_F(RenameTest, AcrossTwoFileSystems) {
  TempDir other("gk-rename");
  struct stat here, shm;
  ASSERT_EQ(0, stat(dir_.path().c_str(), &here));
  // A real move between file systems needs a writable /dev/shm on another device than the scratch
  // folder, which the differing st_dev shows.
  if (stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev || access("/dev/shm", W_OK)) {
    GTEST_SKIP() << "no second file system to move to (the forced fallback covers mv)";
  }
  // The process id keeps test programs that run at the same time apart.
  std::string target = "/dev/shm/gk-rename-" + std::to_string(getpid());
  write_file(path("big"), std::string(200000, 'z'));
  EXPECT_EQ(0, rename_file(path("big").c_str(), target.c_str()));
  EXPECT_EQ(std::string(200000, 'z'), read_file(target));
  EXPECT_FALSE(gk_test::path_exists(path("big")));
  // The target lies outside the scratch folder, so the test removes it itself.
  unlink(target.c_str());
}

TEST_F(RenameTest, FailedAttemptsRetryForFiveSecondsOfRandomWaits) {
  force({rename_across_devices, move_fails});
  write_file(path("a"), "A");
  EXPECT_EQ(ERR_RENAME, rename_file(path("a").c_str(), path("b").c_str()));
  const std::vector<double>& waits = FakeRetryClock::waits;
  ASSERT_FALSE(waits.empty());
  // Renames wait on the same schedule as deletes: up to 2 seconds each, until 5 have passed.
  expect_waits(expected_waits(waits.size(), 2.0));
  double total = 0;
  for (double w : waits) total += w;
  EXPECT_GE(total, 5.0);
  EXPECT_LT(total - waits.back(), 5.0);
  // Giving up must leave the source where it was.
  EXPECT_EQ("A", read_file(path("a")));
}

TEST_F(RenameTest, RealMvFailureIsRetriedUntilTheSourceAppears) {
  force({rename_across_devices, run_mv_program});
  // mv fails twice for want of a source. The file appears during the second wait, so the third
  // attempt moves it.
  FakeRetryClock::on_wait = [this](size_t n) {
    if (n == 2) write_file(path("late"), "L");
  };
  EXPECT_EQ(0, rename_file(path("late").c_str(), path("moved").c_str()));
  EXPECT_EQ(2u, FakeRetryClock::waits.size());
  EXPECT_EQ("L", read_file(path("moved")));
}

// A tree with a file and a folder outside it reached through links: neither
// may be counted or emptied.
struct TreeWithLinks {
  // The sizes are chosen so that a wrong total tells which file was counted: 10, 20, 300 and 4000
  // bytes inside the tree, 1000 and 2000 outside it.
  explicit TreeWithLinks(const TempDir& dir) : outside(dir.file("outside")), tree(dir.file("tree")) {
    gk_test::make_dirs(outside + "/deep");
    write_file(outside + "/keep.bin", std::string(1000, 'o'));
    write_file(outside + "/deep/keep2.bin", std::string(2000, 'o'));
    gk_test::make_dirs(tree + "/sub/subsub");
    write_file(tree + "/a", std::string(10, 'a'));
    write_file(tree + "/.hidden", std::string(20, 'h'));
    write_file(tree + "/sub/b", std::string(300, 'b'));
    write_file(tree + "/sub/subsub/c", std::string(4000, 'c'));
    EXPECT_EQ(0, symlink(outside.c_str(), (tree + "/link-to-dir").c_str()));
    EXPECT_EQ(0, symlink((outside + "/keep.bin").c_str(), (tree + "/sub/link-to-file").c_str()));
    EXPECT_EQ(0, symlink("nowhere", (tree + "/dangling").c_str()));
  }
  void expect_outside_untouched() const {
    EXPECT_EQ(std::string(1000, 'o'), read_file(outside + "/keep.bin"));
    EXPECT_EQ(std::string(2000, 'o'), read_file(outside + "/deep/keep2.bin"));
  }
  std::string outside, tree;
};

TEST_F(FileHelpersTest, DirectorySizeNeverFollowsLinksOutOfTheTree) {
  TreeWithLinks t(dir_);
  // The top folder alone gives 10 + 20 = 30, hidden file included and links left out. Below sub it
  // is 300 + 4000, without the 1000 bytes behind link-to-file.
  struct Case {
    std::string path;
    bool recurse;
    double size;
  } cases[] = {
      {t.tree, false, 30},
      {t.tree, true, 30 + 300 + 4000},
      {t.tree + "/sub", true, 4300},
      {t.tree + "/link-to-dir", false, 1000},  // the folder named is read, links below it are not
  };
  for (const Case& c : cases) {
    double size = -1;
    EXPECT_EQ(0, directory_size(c.path.c_str(), size, c.recurse)) << c.path;
    EXPECT_EQ(c.size, size) << c.path << " recurse " << c.recurse;
  }
  double size = -1;
  EXPECT_EQ(ERR_OPENDIR, directory_size(path("missing").c_str(), size, true));
}

TEST_F(FileHelpersTest, EmptyDirectoryRemovesLinksNotWhatTheyName) {
  TreeWithLinks t(dir_);
  EXPECT_EQ(0, empty_directory(t.tree.c_str()));
  EXPECT_TRUE(is_directory(t.tree.c_str()));
  EXPECT_TRUE(directory_is_empty(t.tree.c_str()));
  t.expect_outside_untouched();
  // Links go at the first attempt, so there is nothing to wait for.
  EXPECT_TRUE(FakeRetryClock::waits.empty());
  // Emptying a folder that doesn't exist is a success.
  EXPECT_EQ(0, empty_directory(path("missing").c_str()));
}

TEST_F(FileHelpersTest, EmptyDirectoryReportsWhatItCannotRemove) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes entries of a read-only folder";
  gk_test::make_dirs(path("t/locked"));
  write_file(path("t/locked/stuck"), "x");
  // Removing an entry takes write permission on the folder that holds it, so the file inside can't
  // be deleted.
  ASSERT_EQ(0, chmod(path("t/locked").c_str(), 0555));
  EXPECT_EQ(ERR_UNLINK, empty_directory(path("t").c_str()));
  // Gives the permission back so that the scratch folder can be removed after the test.
  chmod(path("t/locked").c_str(), 0755);
  EXPECT_TRUE(gk_test::path_exists(path("t/locked/stuck")));
}

TEST_F(FileHelpersTest, DiskSpaceOfTheScratchFileSystem) {
  double total = -1, free = -1;
  EXPECT_EQ(0, disk_space(dir_.path().c_str(), total, free));
  struct statvfs fs;
  ASSERT_EQ(0, statvfs(dir_.path().c_str(), &fs));
  // f_blocks counts units of f_frsize, not of f_bsize. The cast makes the product a double, so it
  // can't overflow an integer on a 32-bit system.
  EXPECT_EQ(static_cast<double>(fs.f_frsize) * fs.f_blocks, total);
  EXPECT_GT(total, 0);
  EXPECT_LE(free, total);
  EXPECT_EQ(ERR_STATVFS, disk_space(path("missing").c_str(), total, free));
  EXPECT_STREQ("Error -236", error_text(ERR_STATVFS));
}

// lock_directory in a fresh child process: its result, with the child
// holding the lock (or not) until `release` is readable.
struct DirectoryLockHolder {
  // Forks a child that tries the lock, sends its result through one pipe and then waits on the
  // other, so that by the end of the constructor rc holds the outcome.
  explicit DirectoryLockHolder(const std::string& dir) {
    EXPECT_EQ(0, pipe(result_pipe));
    EXPECT_EQ(0, pipe(release_pipe));
    pid = fork();
    if (pid == 0) {
      int result = lock_directory(dir.c_str());
      if (write(result_pipe[1], &result, sizeof result) != sizeof result) _exit(2);
      char release;
      if (read(release_pipe[0], &release, 1) != 1) _exit(3);
      _exit(0);
    }
    // Set to a value that is no result code, so a failed read can't pass for a lock taken.
    rc = 1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof rc), read(result_pipe[0], &rc, sizeof rc));
  }
  ~DirectoryLockHolder() {
    // The byte is needed to wake the child: it has its own copy of the pipe's write end, so
    // closing the parent's would not end its read.
    EXPECT_EQ(1, write(release_pipe[1], "x", 1));
    int status;
    // Waiting for the child means that its lock is gone when the destructor returns, which the
    // tests count on after the holder's block.
    waitpid(pid, &status, 0);
    for (int fd : {result_pipe[0], result_pipe[1], release_pipe[0], release_pipe[1]}) close(fd);
  }
  int result_pipe[2], release_pipe[2];
  pid_t pid;
  int rc;
};

TEST_F(FileHelpersTest, DirectoryLockAgainstASecondProcess) {
  std::string a = path("a"), b = path("b");
  gk_test::make_dirs(a);
  gk_test::make_dirs(b);
  {
    DirectoryLockHolder holder(a);
    ASSERT_EQ(0, holder.rc);
    EXPECT_EQ(ERR_ALREADY_RUNNING, lock_directory(a.c_str()));
    EXPECT_TRUE(gk_test::path_exists(a + "/lockfile"));
  }
  // The holder has exited: the lock is free.
  EXPECT_EQ(0, lock_directory(a.c_str()));
  EXPECT_EQ(0, lock_directory(a.c_str())) << "taking it again is fine";
  // A second folder has a lock of its own, not the first one's.
  EXPECT_EQ(0, lock_directory(b.c_str()));
  {
    DirectoryLockHolder second(a);
    // Tried after this process has locked b as well, so it shows that taking a second folder's
    // lock does not give up the first.
    EXPECT_EQ(ERR_ALREADY_RUNNING, second.rc);
  }
  {
    DirectoryLockHolder second(b);
    EXPECT_EQ(ERR_ALREADY_RUNNING, second.rc);
  }
  EXPECT_EQ(ERR_OPEN, lock_directory(path("missing").c_str()));
  // The folder's name alone fills the buffer, before "/lockfile" is added.
  std::string long_dir(PATH_BUFFER_SIZE, 'x');
  EXPECT_EQ(ERR_BUFFER_OVERFLOW, lock_directory(long_dir.c_str()));
}

}  // namespace
