// What the client leaves in the shared channels is another program's text:
// messages filling all 1023 bytes without a NUL, requests cut by that bound,
// numbers out of range or garbage. They reach the runtime through the timer
// thread's tick, as in a real run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/shmem.h"
#include "tests/common/hostile_inputs.h"
#include "tests/runtime/runtime_test_helpers.h"

namespace {

using HostileMessages = RuntimeTest;

// Fills the whole channel with `filler`, puts `text` at byte `at` and marks
// the channel full, leaving no NUL anywhere in it.
void leave_unterminated(SHM_CHANNEL& channel, const std::string& text, size_t at, char filler = ' ') {
  memset(channel.text, filler, sizeof channel.text);
  memcpy(channel.text + at, text.data(), text.size());
  channel.full = 1;
}

struct CutCase {
  const char* name;
  std::string text;
  size_t at;
  int quit;  // seen as a quit request
};

TEST_F(HostileMessages, ControlRequestsCountOnlyWithinTheChannelsMessage) {
  // The message is the first 1022 bytes: a request ending on the 1023rd
  // byte was never sent whole.
  const CutCase cases[] = {
      {"whole_before_the_bound", "<quit/>", 1022 - 7, 1},
      {"cut_by_the_bound", "<quit/>", 1023 - 7, 0},
      {"at_the_start_of_garbage", "<quit/>", 0, 1},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_runtime_state();
    attach(driver_options());
    leave_unterminated(area_.channel(CHANNEL_CONTROL), c.text, c.at, '\xff');
    ::testing::internal::CaptureStderr();
    run_ticks(1);
    ::testing::internal::GetCapturedStderr();
    RUNTIME_STATUS st;
    read_runtime_status(st);
    EXPECT_EQ(c.quit, st.quit_request);
    EXPECT_FALSE(area_.channel(CHANNEL_CONTROL).is_full()) << "taken, so the client can send the next";
    EXPECT_EQ(0, st.suspended);
    gk_test::count_tried();
    if (!c.quit) gk_test::count_refused();
  }
}

struct SizeCase {
  std::string message;
  double wss;  // after the tick, from 7
  bool refused;
};

TEST_F(HostileMessages, WorkingSetSizesAreFiniteNumbersOrIgnored) {
  const SizeCase cases[] = {
      {"<wss>abc</wss>", 0, false},  // no digits: strtod gives 0, still a usable size
      {"<wss></wss>", 0, false},
      {"<wss>nan(0x7ff)</wss>", 7, true},
      {"<wss>-nan</wss>", 7, true},
      {"<wss>0x1p99999</wss>", 7, true},
      {"<wss>" + std::string(400, '9') + "</wss>", 7, true},
      {"<wss>1.5e9junk</wss>", 1.5e9, false},
      {"<wss>\xff\xfe</wss>", 0, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.message);
    reset_runtime_state();
    attach(driver_options());
    state().wss = 7;
    leave_unterminated(area_.channel(CHANNEL_HEARTBEAT), "<heartbeat/>" + c.message, 0, '\0');
    run_ticks(1);
    RUNTIME_STATUS st;
    read_runtime_status(st);
    EXPECT_EQ(c.wss, st.wss);
    EXPECT_EQ(0, st.no_heartbeat);
    gk_test::count_tried();
    if (c.refused) gk_test::count_refused();
  }
}

}  // namespace
