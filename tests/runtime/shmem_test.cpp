/*
 * Exercises the message channels between client and job, first in plain memory, then through a
 * mapped file and a System V segment. A channel holds one message at a time, guarded by its full
 * mark: post refuses while the mark is set, take copies the text out and clears it, and overwrite
 * replaces whatever is waiting. In the sharing tests one side makes the area and the other
 * attaches to it; key -1 selects the mapped file in the current directory, other keys a segment.
 */
#include "runtime/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

TEST(ShmChannel, PostTakeAndFullChannel) {
  SHM_CHANNEL channel = {};
  char buf[SHM_TEXT_SIZE];
  memset(buf, '#', sizeof(buf));
  EXPECT_FALSE(channel.take(buf));
  EXPECT_EQ(buf[0], '#') << "an empty take leaves the buffer alone";

  EXPECT_TRUE(channel.post("<suspend/>"));
  EXPECT_TRUE(channel.is_full());
  EXPECT_FALSE(channel.post("<resume/>")) << "a full channel refuses a second message";
  ASSERT_TRUE(channel.take(buf));
  EXPECT_STREQ(buf, "<suspend/>") << "the pending message was not touched";
  EXPECT_FALSE(channel.is_full());
  EXPECT_FALSE(channel.take(buf));

  // The second call does not wait for a take, so only the newest message is left to read.
  channel.overwrite("<quit/>");
  channel.overwrite("<abort/>");
  ASSERT_TRUE(channel.take(buf));
  EXPECT_STREQ(buf, "<abort/>");
}

TEST(ShmChannel, LongMessageArrivesCutTo1022Characters) {
  SHM_CHANNEL channel = {};
  // Of the 1023 bytes in a channel the last is kept for the NUL, so 1022 of these 2000 characters
  // arrive.
  std::string message(2000, 'm');
  ASSERT_TRUE(channel.post(message.c_str()));
  char buf[SHM_TEXT_SIZE];
  ASSERT_TRUE(channel.take(buf));
  EXPECT_EQ(std::string(buf), message.substr(0, 1022));
}

TEST(ShmChannel, TakeNeverReadsPastAChannelWithoutTerminator) {
  // A sender that filled all 1023 bytes and left no NUL. Alone on the heap,
  // so a read past its end is caught by the address sanitizer.
  std::unique_ptr<SHM_CHANNEL> channel(new SHM_CHANNEL);
  memset(channel->text, 'x', sizeof(channel->text));
  channel->full = 1;
  // The eight spare bytes reveal a write past the message: index 1022 holds the NUL, and 1023 is
  // the first that must keep its mark.
  char buf[SHM_TEXT_SIZE + 8];
  memset(buf, '#', sizeof(buf));
  ASSERT_TRUE(channel->take(buf));
  EXPECT_EQ(strlen(buf), 1022u);
  EXPECT_EQ(buf[1023], '#') << "nothing written beyond the 1023-byte message";
}

TEST(ShmemLink, ClearEmptiesEveryChannel) {
  CLIENT_SHMEM area;
  // Starts from non-zero bytes everywhere, so a zero in the last text byte of channel 7 shows that
  // clearing reached the final channel's end.
  memset(static_cast<void*>(&area), 0x55, sizeof(area));
  SHMEM_LINK link;
  link.area = &area;
  link.clear();
  for (const SHM_CHANNEL& c : area.channels) EXPECT_FALSE(c.is_full());
  EXPECT_EQ(area.channels[7].text[1022], 0);
}

// Runs each test inside a scratch directory, because the mapped file is opened by its bare name.
// The old directory is restored in TearDown, before the scratch directory object is destroyed.
class ShmemFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }
  gk_test::TempDir dir_{"shmem"};
  std::string old_cwd_;
};

TEST_F(ShmemFile, TwoMappingsShareTheChannels) {
  void* maker = nullptr;
  ASSERT_EQ(make_shmem_file("zemlo_mmap_file", sizeof(CLIENT_SHMEM), &maker), 0);
  CLIENT_SHMEM* job = nullptr;
  ASSERT_EQ(attach_client_shmem(-1, &job), 0);
  // Two different addresses prove that the message below travels through the file and not through
  // one shared pointer.
  ASSERT_NE(job, maker);
  CLIENT_SHMEM* client = static_cast<CLIENT_SHMEM*>(maker);
  EXPECT_TRUE(client->channel(CHANNEL_CONTROL).post("<quit/>"));
  char buf[SHM_TEXT_SIZE];
  ASSERT_TRUE(job->channel(CHANNEL_CONTROL).take(buf));
  EXPECT_STREQ(buf, "<quit/>");
  EXPECT_FALSE(client->channel(CHANNEL_CONTROL).is_full());
  unmap_shmem_file(job, sizeof(CLIENT_SHMEM));
  unmap_shmem_file(maker, sizeof(CLIENT_SHMEM));
}

TEST_F(ShmemFile, MissingEmptyOrShortFileFails) {
  // Starts non-null, so the null checked afterwards must have been stored by the failing call.
  CLIENT_SHMEM* area = reinterpret_cast<CLIENT_SHMEM*>(&area);
  EXPECT_EQ(attach_client_shmem(-1, &area), ERR_SHMGET);
  EXPECT_EQ(area, nullptr);

  gk_test::write_file(dir_.file("zemlo_mmap_file"), "");
  void* p = &p;
  EXPECT_EQ(map_shmem_file("zemlo_mmap_file", &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(attach_client_shmem(-1, &area), ERR_SHMGET);

  // Shorter than eight channels: the upper channels would lie outside it.
  gk_test::write_file(dir_.file("zemlo_mmap_file"), std::string(100, '\0'));
  EXPECT_EQ(attach_client_shmem(-1, &area), ERR_SHMGET);
  EXPECT_EQ(area, nullptr);

  EXPECT_EQ(make_shmem_file("other", 0, &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
}

TEST(ShmemSegment, MakeAttachShowAndRemove) {
  // The low 24 bits of the process id keep test processes running side by side on different keys:
  // process 0x1234 gets 0x5a001234.
  int key = 0x5a000000 | (getpid() & 0xffffff);
  (void)remove_shmem_segment(key);
  void* maker = nullptr;
  int retval = make_shmem_segment(key, sizeof(CLIENT_SHMEM), 0, &maker);
  // Only this error counts as a system without shared memory; other failures fail the test.
  if (retval == ERR_SHMGET) GTEST_SKIP() << "no System V shared memory here";
  ASSERT_EQ(retval, 0);
  CLIENT_SHMEM* job = nullptr;
  ASSERT_EQ(attach_client_shmem(key, &job), 0);
  static_cast<CLIENT_SHMEM*>(maker)->channel(CHANNEL_HEARTBEAT).post("<heartbeat/>");
  EXPECT_TRUE(job->channel(CHANNEL_HEARTBEAT).is_full());
  EXPECT_EQ(show_shmem_segment(key), 0);
  // Both sides detach before the removal, since System V keeps a removed segment alive until its
  // last detach.
  release_shmem(job);
  release_shmem(maker);
  EXPECT_EQ(remove_shmem_segment(key), 0);
  EXPECT_EQ(remove_shmem_segment(key), 0) << "no segment under the key is not an error";
  EXPECT_EQ(show_shmem_segment(key), ERR_SHMGET);
}

TEST(ShmemSegment, TooSmallSegmentIsRefused) {
  int key = 0x5b000000 | (getpid() & 0xffffff);
  (void)remove_shmem_segment(key);
  void* maker = nullptr;
  // 100 bytes cannot hold even one channel, so attaching must fail instead of returning an area
  // that reaches past the segment.
  if (make_shmem_segment(key, 100, 0, &maker) != 0) GTEST_SKIP() << "no System V shared memory";
  CLIENT_SHMEM* job = nullptr;
  EXPECT_EQ(attach_client_shmem(key, &job), ERR_SHMGET);
  EXPECT_EQ(job, nullptr);
  release_shmem(maker);
  (void)remove_shmem_segment(key);
}

}  // namespace
