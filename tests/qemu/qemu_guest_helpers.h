// Helpers of the real-VM suites: the sample guest image (built once by
// scripts/build-guest-image into the build tree), a job around it, what the
// guest wrote on its console. Test-only; main thread.
#pragma once

#include <string>
#include <vector>

#include "tests/common/sample_guest.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {

// The sample guest image's folder (sample_guest_image); a failure of the
// test when there is none, since this suite needs QEMU.
std::string guest_image_dir();

// The sample job: the image's own job description with `extra` elements
// added, its disk image, and an input of `steps` steps of `step_kib` KiB.
JobSetup guest_job(int steps, int step_kib, const std::string& extra = "");

// The result the guest must find for that input, computed here the way the
// guest does (sha256sum over the input, then one digest per step).
std::string expected_digest(int steps, int step_kib);

// The guest's console lines ("guest: ..." relayed as guest log lines) in a
// text, without their prefixes.
std::vector<std::string> guest_lines(const std::string& text);
// The numbers after "uptime " and the word after "boot " of the guest's
// "step N/M" lines.
struct GUEST_STEP {
  int step = 0;
  double uptime = 0;
  std::string boot;
};
std::vector<GUEST_STEP> guest_steps(const std::string& text);

}  // namespace gk_test

namespace gk_test {

// A raw disk whose boot sector writes `text` (a line feed is added) to the
// first serial port and halts, or, with `power_off`, powers the machine off
// the way a guest's operating system does; the rest of the disk is zeros.
void write_boot_sector_disk(const std::string& path, const std::string& text, bool power_off = false);

}  // namespace gk_test
