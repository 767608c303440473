#include "testbed/vboxmanage/texts.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vbsim {

// Returns 1 so that a command can record the error and leave in one statement. A second call
// replaces the first error.
int CALL::fail(uint32_t error_code, const std::string& error_message, const std::string& error_context) {
  code = error_code;
  message = error_message;
  context = error_context;
  return 1;
}

namespace {

struct STATUS_INFO {
  uint32_t code;
  const char* name;
  const char* component;
  const char* interface_name;
};

// Pairs each code with the component and interface named in the error text. The choice depends on
// the code alone, not on the command that failed.
const STATUS_INFO kStatuses[] = {
    {VBOX_E_OBJECT_NOT_FOUND, "VBOX_E_OBJECT_NOT_FOUND", "VirtualBoxWrap", "IVirtualBox"},
    {0x80bb0002, "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole"},
    {0x80bb0003, "VBOX_E_VM_ERROR", "ConsoleWrap", "IConsole"},
    {VBOX_E_FILE_ERROR, "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium"},
    {0x80bb0005, "VBOX_E_IPRT_ERROR", "ConsoleWrap", "IConsole"},
    {0x80bb0006, "VBOX_E_PDM_ERROR", "ConsoleWrap", "IConsole"},
    {VBOX_E_INVALID_OBJECT_STATE, "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine"},
    {0x80bb0008, "VBOX_E_HOST_ERROR", "HostWrap", "IHost"},
    {0x80bb0009, "VBOX_E_NOT_SUPPORTED", "MachineWrap", "IMachine"},
    {0x80bb000a, "VBOX_E_XML_ERROR", "VirtualBoxWrap", "IVirtualBox"},
    {0x80bb000b, "VBOX_E_INVALID_SESSION_STATE", "SessionWrap", "ISession"},
    {VBOX_E_OBJECT_IN_USE, "VBOX_E_OBJECT_IN_USE", "MachineWrap", "IMachine"},
    {NS_ERROR_FAILURE, "NS_ERROR_FAILURE", "ConsoleWrap", "IConsole"},
    {NS_ERROR_INVALID_ARG, "NS_ERROR_INVALID_ARG", "MachineWrap", "IMachine"},
    {0x80070005, "E_ACCESSDENIED", "VirtualBoxWrap", "IVirtualBox"},
    {0x8007000e, "E_OUTOFMEMORY", "VirtualBoxWrap", "IVirtualBox"},
    {0x80080005, "CO_E_SERVER_EXEC_FAILURE", "VirtualBoxClientWrap", "IVirtualBoxClient"},
    {RPC_S_SERVER_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE", "VirtualBoxClientWrap", "IVirtualBoxClient"},
};

const STATUS_INFO* find_status(uint32_t code) {
  for (const auto& s : kStatuses) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

}  // namespace

std::string status_name(uint32_t code) {
  const STATUS_INFO* s = find_status(code);
  if (s) return s->name;
  // An unlisted code is shown as its eight hex digits: 5 gives "0x00000005".
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
  return buf;
}

std::string error_block(const CALL& call) {
  const STATUS_INFO* s = find_status(call.code);
  char code_text[16];
  snprintf(code_text, sizeof code_text, "0x%08x", static_cast<unsigned>(call.code));
  std::string command = call.args.empty() ? std::string() : call.args[0];
  std::string text = "VBoxManage: error: " + call.message + "\n";
  // For an unlisted code the VirtualBox object itself stands as component and interface, and the
  // code appears twice in hex.
  text += "VBoxManage: error: Details: code " + status_name(call.code) + " (" + code_text + "), component " +
          (s ? s->component : "VirtualBoxWrap") + ", interface " + (s ? s->interface_name : "IVirtualBox") +
          ", callee nsISupports\n";
  text += "VBoxManage: error: Context: \"" + call.context + "\" while running \"" + command + "\"\n";
  return text;
}

std::string progress_bar() { return "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"; }

std::string log_stamp(double seconds) {
  // Written as a negated test so that NaN, for which every comparison is false, becomes 0 along
  // with negative values.
  if (!(seconds >= 0)) seconds = 0;
  // Works in whole microseconds from here on, so the parts cannot disagree through rounding:
  // 3661.5 gives "01:01:01.500000". Hours do not wrap at 24; they just grow wider.
  long long micros = static_cast<long long>(seconds * 1e6);
  long long total = micros / 1000000;
  char buf[32];
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", total / 3600, (total / 60) % 60, total % 60,
           micros % 1000000);
  return buf;
}

std::string iso_time(double wall) {
  time_t secs = static_cast<time_t>(wall);
  struct tm parts;
  gmtime_r(&secs, &parts);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  char buf[64];
  // Nine decimals in the form of VirtualBox's timestamps: six are measured and the last three are
  // fixed zeros, as a double holding today's time is no finer than that.
  snprintf(buf, sizeof buf, "%s.%06ld000Z", date,
           static_cast<long>((wall - static_cast<double>(secs)) * 1e6));
  return buf;
}

namespace {
double clock_seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

// Wall time can jump when the host's clock is set, so a difference of two readings may even be
// negative.
double wall_now() { return clock_seconds(CLOCK_REALTIME); }
double process_cpu_now() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

void sleep_for(double seconds) {
  // Zero, negative and NaN all return at once; the negated test is what catches NaN.
  if (!(seconds > 0)) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // A signal cuts the sleep short; the callers' loops re-check their flags.
  nanosleep(&ts, nullptr);
}

std::string new_uuid() {
  unsigned char bytes[16] = {0};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // Anything short of all 16 bytes counts as a failure, and the fallback then overwrites every
  // byte.
  bool filled = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) close(fd);
  if (!filled) {
    // Still unique enough for a simulator: time and pid mixed in.
    unsigned long long seed =
        static_cast<unsigned long long>(wall_now() * 1e6) ^ (static_cast<unsigned long long>(getpid()) << 32);
    for (auto& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Takes the top byte because the high bits of such a generator are better mixed than the low
      // ones.
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  // Sets the marks of a random UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. This comes after both ways of filling, so the fallback gives a well-formed UUID too.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char buf[40];
  snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return buf;
}

static bool is_plain_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '.':
    case '/':
    case ':':
    case '=':
    case ',':
    case '@':
    case '%':
    case '+':
    case '-': return true;
    default: return false;
  }
}

// Quotes for a POSIX shell's double quotes, escaping the four characters that stay special there.
// An empty argument becomes "" so that it does not vanish from the line.
std::string quote_arg(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) plain = plain && is_plain_char(c);
  if (plain) return arg;
  std::string text = "\"";
  for (char c : arg) {
    if (c == '\n') {
      // A newline is shown as a backslash and "n" to keep the command on one line, so such an
      // argument does not read back as the same text in a shell.
      text += "\\n";
      continue;
    }
    if (c == '\\' || c == '"' || c == '$' || c == '`') text += '\\';
    text += c;
  }
  return text + "\"";
}

std::string join_command(const std::vector<std::string>& argv) {
  std::string line = "VBoxManage";
  for (const auto& a : argv) line += " " + quote_arg(a);
  return line;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal, so no length check is needed here;
  // ends_with() needs one because its start position would wrap below zero.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 characters pass unchanged.
std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool parse_long(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol() sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // The whole text must be used: "12x" fails, and `value` keeps what it had.
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

bool parse_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // An overflow such as "1e999" comes back as infinity, so this one test rejects it together with
  // a typed "inf" or "nan".
  if (*end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// Empty fields count: "ssh,tcp,,2222,,22" gives six, with the third and fifth empty. Only the
// number of fields is checked, not what they hold, and `fields` is filled even when the result is
// false.
bool split_rule(const std::string& rule, std::vector<std::string>& fields) {
  fields.clear();
  size_t start = 0;
  while (true) {
    size_t comma = rule.find(',', start);
    fields.push_back(rule.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields.size() == 6;
}

}  // namespace vbsim
