// Reading the version text once, and the version limits of the features that
// depend on it.
#include "vm/vbox_version.h"

#include <cstdio>

namespace {

const char VERSION_MARKER[] = "(Version: ";

bool names_known_bad_version(const std::string& text) {
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (text.find(bad) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The first number that differs decides: 5.0.0 is later than 4.3.9 although its minor and release
// are lower.
bool VERSION_NUMBER::later_than(const VERSION_NUMBER& other) const {
  if (major != other.major) return major > other.major;
  if (minor != other.minor) return minor > other.minor;
  return release > other.release;
}

VBOX_VERSION VBOX_VERSION::from_text(const std::string& version_text) {
  VBOX_VERSION version;
  // Judged before the marker is looked for, so a text whose numbers cannot be read may still be
  // known bad.
  version.known_bad_ = names_known_bad_version(version_text);
  size_t at = version_text.find(VERSION_MARKER);
  if (at == std::string::npos) return version;
  VERSION_NUMBER& n = version.number_;
  // sizeof counts the terminating zero, hence the - 1.
  const char* numbers = version_text.c_str() + at + sizeof(VERSION_MARKER) - 1;
  // "4.3.12r93733" reads as 4, 3 and 12, stopping at the "r". "4.3" fills only two numbers and
  // stays unknown, which newer_than checks before comparing.
  version.known_ = sscanf(numbers, "%d.%d.%d", &n.major, &n.minor, &n.release) == 3;
  return version;
}

bool VBOX_VERSION::newer_than(int major, int minor, int release) const {
  return known_ && number_.later_than({major, minor, release});
}

// 4.2.0 itself answers false, 4.2.1 true.
bool VBOX_VERSION::has_bandwidth_groups() const { return newer_than(4, 2, 0); }

bool VBOX_VERSION::has_port_count_option() const { return newer_than(4, 3, 0); }
