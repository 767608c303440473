// The modelled VirtualBox service: off unless asked for; when on, every
// command of a home holds one lock for its set CPU time, one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/testbed/standin_helpers.h"

namespace standin_test {
namespace {

struct HOLD {
  double arrived, acquired, released;
  std::string command;
  std::string target;  // the command's second argument, if any
};

std::vector<HOLD> holds_of(const STANDIN& s) {
  std::vector<HOLD> holds;
  std::istringstream lines(gk_test::read_file(s.home() + "/standin-service.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    HOLD h;
    if (fields >> h.arrived >> h.acquired >> h.released >> h.command) {
      fields >> h.target;
      holds.push_back(h);
    }
  }
  return holds;
}

TEST(StandinService, OffByDefault) {
  STANDIN s;
  EXPECT_EQ(0, s.vbm({"list", "vms"}).exit_status);
  EXPECT_FALSE(gk_test::path_exists(s.home() + "/standin-service.log"));
}

TEST(StandinService, CommandsHoldTheHomesServiceOneAtATime) {
  STANDIN s;
  setenv("STANDIN_SERVICE_MS", "20", 1);
  setenv("STANDIN_SERVICE_SHOWVMINFO_MS", "50", 1);
  const gk_test::RunResult r = s.shell(
      "list vms & VBoxManage -q list ostypes >/dev/null & VBoxManage -q showvminfo none & "
      "VBoxManage -q standin-killvms; wait");
  unsetenv("STANDIN_SERVICE_MS");
  unsetenv("STANDIN_SERVICE_SHOWVMINFO_MS");
  EXPECT_EQ(0, r.exit_status) << r.out;
  std::vector<HOLD> holds = holds_of(s);
  ASSERT_EQ(3u, holds.size());  // the stand-in's own command holds nothing
  std::sort(holds.begin(), holds.end(), [](const HOLD& a, const HOLD& b) { return a.acquired < b.acquired; });
  for (size_t i = 0; i < holds.size(); ++i) {
    const HOLD& h = holds[i];
    EXPECT_LE(h.arrived, h.acquired) << h.command;
    if (h.command == "showvminfo") {
      EXPECT_EQ("none", h.target);
    } else {
      EXPECT_EQ("list", h.command);
      EXPECT_TRUE(h.target == "vms" || h.target == "ostypes") << h.target;
    }
    // CPU time spent cannot take less wall time.
    EXPECT_GE(h.released - h.acquired, h.command == "showvminfo" ? 0.0499 : 0.0199) << h.command;
    if (i > 0) {
      EXPECT_GE(h.acquired, holds[i - 1].released) << "two commands held the service at once";
    }
  }
}

}  // namespace
}  // namespace standin_test
