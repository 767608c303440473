// The installed VirtualBox's version, read once at detection, and the
// questions the rest of the program asks of it. Asking by name ("has it
// bandwidth groups?") keeps each version limit in one place instead of a
// number compared wherever a feature depends on it.
//
// Pure values: no VirtualBox call, no state beyond the numbers read.
#pragma once

#include <string>

// A release number major.minor.release, compared number by number.
struct VERSION_NUMBER {
  int major = 0;
  int minor = 0;
  int release = 0;

  // True when this number is strictly later than `other` (4.3.12 is later
  // than 4.2.0, 4.10.0 than 4.9.99; 4.3.0 is not later than 4.3.0).
  bool later_than(const VERSION_NUMBER& other) const;
};

class VBOX_VERSION {
 public:
  // Unknown: every "newer" question answers false, nothing is known bad.
  VBOX_VERSION() = default;
  // From a version text "... (Version: 4.3.12r93733)": the three decimal
  // numbers after "(Version: ", separated by "."; unknown when there are not
  // three. The known-bad rule is judged on the whole text.
  static VBOX_VERSION from_text(const std::string& version_text);

  // True when three numbers were read.
  bool known() const { return known_; }
  // True when known and strictly later than major.minor.release.
  bool newer_than(int major, int minor, int release) const;
  // Bandwidth groups ("bandwidthctl") came after 4.2.0; before them the
  // network throttle is the adapter's speed.
  bool has_bandwidth_groups() const;
  // "storagectl --portcount" replaced "--sataportcount" after 4.3.0.
  bool has_port_count_option() const;
  // VirtualBox 4.2.6, 4.2.18 and 4.3.0 break jobs. The rule is a substring
  // match on the version text, so that 4.2.60 is refused too and 4.3.10 is
  // not; it is kept as it stands rather than made exact.
  bool is_known_bad() const { return known_bad_; }

 private:
  VERSION_NUMBER number_;
  bool known_ = false;
  bool known_bad_ = false;
};
