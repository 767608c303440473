/*
 * Turns numbers into display text (times, durations, sizes, status codes) and takes apart or
 * rewrites strings such as URLs, option lines and percent escapes; a routine for a decaying work
 * average closes it. Functions that fill a caller's buffer take its size, and many build the text
 * in a larger string or local buffer first and let bounded_copy fit it. The URL and escape
 * functions come as thin wrappers for buffers and for strings around shared helpers, so a change
 * in a helper shows in both. The lookup tables are constant; the buffer returned by
 * precise_time_string is the one piece of state kept between calls, one per thread.
 */
#include "support/formatters.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>

#include "support/base.h"

namespace {

constexpr double SECONDS_PER_DAY = 86400;
// The average year with its leap day share, so days_to_text can split a day count without a
// calendar.
constexpr double DAYS_PER_YEAR = 365.25;
// The canonical form of a project URL is kept in buffers of this size.
constexpr size_t URL_BUFFER_SIZE = 1024;

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Local time of whole second `t`; false for a time time_t cannot hold (a
// plain conversion of such a double is undefined, and on the 32-bit target
// time_t ends in 2038).
bool local_time(double t, struct tm& out) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(t >= static_cast<double>(std::numeric_limits<time_t>::min()) &&
        t <= static_cast<double>(std::numeric_limits<time_t>::max()))) {
    return false;
  }
  time_t seconds = static_cast<time_t>(t);
  // localtime_r fills the caller's struct; plain localtime would share one static result between
  // threads.
  return localtime_r(&seconds, &out) != nullptr;
}

// Durations below 0 or NaN count as 0; the cap keeps the whole hours of
// hms_string within an unsigned int.
double duration_or_zero(double seconds) {
  const double most = 4294967295.0 * 3600;
  if (!(seconds > 0)) return 0;
  return seconds < most ? seconds : most;
}

// One piece of days_to_text: the unit's value, fractional at the smallest
// unit shown, else whole (and left out when there is not one whole unit).
void append_duration_piece(std::string& text, int unit, bool smallest, double value) {
  // Indexed by the unit numbers of days_to_text, 0 for seconds to 4 for years. "day" alone takes a
  // plural "s".
  static const char* const names[] = {"sec", "min", "hr", "day", "yr"};
  const bool plural_form = unit == 3;
  char piece[512];
  // The smallest unit is printed even when it is 0, so the text is not empty for a zero duration.
  // Years get three decimals because a hundredth of a year is already more than three days.
  if (smallest) {
    const char* suffix = plural_form && value > 1 ? "s" : "";
    snprintf(piece, sizeof piece, unit == 4 ? "%.3f %s%s " : "%.2f %s%s ", value, names[unit], suffix);
  } else {
    // The fraction dropped here is not lost: the smaller units that follow show it.
    double whole = floor(value);
    if (whole < 1) return;
    const char* suffix = plural_form && whole > 1 ? "s" : "";
    snprintf(piece, sizeof piece, "%.0f %s%s ", whole, names[unit], suffix);
  }
  text += piece;
}

// Explicit ranges keep the answer independent of the C locale. Bytes from 128 up do not match, so
// UTF-8 text is escaped byte by byte.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// isspace is undefined for negative values, which a signed char gives for bytes from 128 up; the
// cast and the range test keep those bytes away from it.
bool is_blank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 128 && isspace(u);
}

// Escapes `length` bytes of `data`, stopping once the output holds `limit`
// characters or more.
std::string escape_bytes(const char* data, size_t length, size_t limit) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The limit is tested before a byte, not after, so an escape is written whole and the output may
  // end up to two characters beyond the limit. url_escape counts on this margin.
  for (size_t i = 0; i < length && out.size() < limit; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else {
      // High half of the byte first: "/" is 0x2F and becomes "%2F".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value 0 to 15 of a hex digit in either case, or -1, which callers must rule out before
// computing with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escapes among `length` bytes in place; returns the new length.
// A "%" needs two hex digits within the bytes given, so a text cut off after
// "%4" is never read past its end.
size_t unescape_bytes(char* data, size_t length) {
  // `out` never passes `in`, because an escape shrinks from three bytes to one; that is what lets
  // the decoding work in place.
  size_t out = 0;
  for (size_t in = 0; in < length;) {
    if (data[in] == '%' && in + 2 < length && hex_value(data[in + 1]) >= 0 && hex_value(data[in + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". The decoded byte is not looked at again, so "%2541"
      // becomes "%41" and not "A".
      data[out++] = static_cast<char>(hex_value(data[in + 1]) * 16 + hex_value(data[in + 2]));
      in += 3;
    } else {
      data[out++] = data[in++];
    }
  }
  return out;
}

// Each search starts again at the front, so a mark formed by the joining of two remains is removed
// as well. `mark` must not be empty: strstr would match it forever. The moved length includes the
// NUL, and the ranges overlap, hence memmove.
void remove_all(char* text, const char* mark) {
  size_t n = strlen(mark);
  while (char* at = strstr(text, mark)) memmove(at, at + n, strlen(at + n) + 1);
}

// The port after a host's ":": its leading decimal digits (0 without any),
// kept within the range of int.
int parse_port(const char* text) {
  return bounded_int(static_cast<double>(strtoll(text, nullptr, 10)), INT_MIN, INT_MAX);
}

void dir_name_of_url(const char* url, char* out, size_t size) {
  const char* sep = strstr(url, "://");
  std::string name = sep ? sep + 3 : url;
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!is_ascii_alnum(u) && c != '-' && c != '.' && c != '_') c = '_';
  }
  bounded_copy(out, name.c_str(), size);
}

struct STATE_NAME {
  int value;
  const char* text;
};

// A linear search for an exact match, so the codes of a table may have gaps and need no order. The
// table's length is deduced from the array, and the result is a string the caller must not free.
template <size_t N>
const char* name_of(int value, const STATE_NAME (&names)[N], const char* other) {
  for (const STATE_NAME& name : names) {
    if (name.value == value) return name.text;
  }
  return other;
}

}  // namespace

// The result lives in a buffer per thread that the next call on the same thread overwrites; copy
// it to keep it. It is empty for a time that local_time refuses.
const char* precise_time_string(double t) {
  static thread_local char buf[64];
  buf[0] = 0;
  double whole = floor(t);
  long fraction = lround((t - whole) * 10000);
  // Rounding can reach a full second: for 12.99996 the fraction becomes 10000, which would print
  // as five digits, so it is carried to give second 13 and ".0000".
  if (fraction >= 10000) {
    whole += 1;
    fraction = 0;
  }
  struct tm local;
  if (!local_time(whole, local)) return buf;
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(buf + n, sizeof buf - n, ".%04ld", fraction);
  return buf;
}

// Fourteen digits without separators for a four-digit year, so such strings sort by local time.
// `buf` is left empty when the time cannot be converted.
void compact_time_string(double t, char* buf, size_t size) {
  if (size == 0) return;
  buf[0] = 0;
  struct tm local;
  if (!local_time(t, local)) return;
  snprintf(buf, size, "%4d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
}

void hms_string(double seconds, char* buf, size_t size) {
  if (size == 0) return;
  double total = duration_or_zero(seconds);
  double whole = floor(total);
  // For 3725.5 seconds: 1 hour, 125 / 60 = 2 minutes, 5 seconds and 50 hundredths, printed as
  // "1h02m05s50".
  unsigned hours = static_cast<unsigned>(whole / 3600);
  unsigned minutes = static_cast<unsigned>(fmod(whole, 3600) / 60);
  unsigned secs = static_cast<unsigned>(fmod(whole, 60));
  // Cut, not rounded, so the value stays below 100 and needs no carry into the seconds.
  unsigned hundredths = static_cast<unsigned>((total - whole) * 100);
  snprintf(buf, size, "%uh%02um%02us%02u", hours, minutes, secs, hundredths);
}

std::string elapsed_string(double seconds) {
  int s = bounded_int(seconds, 0, INT_MAX);
  // For 90061 seconds: 1 day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second, printed as "1
  // days 01:01:01".
  int days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60, secs = s % 60;
  char buf[64];
  if (days > 0) {
    snprintf(buf, sizeof buf, "%d days %02d:%02d:%02d", days, hours, minutes, secs);
  } else {
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, secs);
  }
  return buf;
}

// `level` is the smallest unit shown. 1.5 days at level 2 (hours) gives "1 day 12.00 hr ", with a
// space after each piece; the year is left out as less than one. On ERR_NULL a usable `buf` is
// left empty.
int days_to_text(double days, int level, char* buf, size_t size) {
  if (!buf || size == 0) return ERR_NULL;
  buf[0] = 0;
  // fmod and the whole-unit conversions below have no meaning for these.
  if (!(days >= 0) || !std::isfinite(days)) return ERR_NULL;
  // Units from seconds (0) to years (4).
  const double values[] = {fmod(days * SECONDS_PER_DAY, 60), fmod(days * 1440, 60), fmod(days * 24, 24),
                           fmod(days, DAYS_PER_YEAR), days / DAYS_PER_YEAR};
  std::string text;
  for (int unit = 4; unit >= 0 && unit >= level; unit--) {
    append_duration_piece(text, unit, unit == level, values[unit]);
  }
  bounded_copy(buf, text.c_str(), size);
  return 0;
}

void bytes_pair_text(double value, double total, char* dst, size_t size) {
  static const struct {
    double scale;
    const char* unit;
  } units[] = {{1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"}};
  // A non-zero total picks the unit for both numbers, so they can be compared at sight: 524288 of
  // 1572864 is "0.50/1.50 MB". With total 0 the value stands alone.
  double basis = total != 0 ? total : value;
  char text[1024];
  for (const auto& u : units) {
    // The table must stay in descending order, as the first scale not above the basis wins: 1024
    // prints as "1.00 KB", 1023 falls through to bytes.
    if (basis < u.scale) continue;
    if (total != 0) {
      snprintf(text, sizeof text, "%0.2f/%0.2f %s", value / u.scale, total / u.scale, u.unit);
    } else {
      snprintf(text, sizeof text, "%0.2f %s", value / u.scale, u.unit);
    }
    bounded_copy(dst, text, size);
    return;
  }
  if (total != 0) {
    snprintf(text, sizeof text, "%0.0f/%0.0f bytes", value, total);
  } else {
    snprintf(text, sizeof text, "%0.0f bytes", value);
  }
  bounded_copy(dst, text, size);
}

// One pass from left to right; inserted text is not searched again, so `to` may contain `from`. An
// empty `from` matches nothing and gives a plain copy. `dst` must not overlap `src`.
int substitute(const char* src, char* dst, size_t size, const char* from, const char* to) {
  if (size == 0) return ERR_BUFFER_OVERFLOW;
  size_t from_length = strlen(from), to_length = strlen(to), out = 0;
  while (*src) {
    const char* piece = src;
    size_t n = 1;
    if (from_length && strncmp(src, from, from_length) == 0) {
      piece = to;
      n = to_length;
      src += from_length;
    } else {
      src++;
    }
    // One byte is kept for the NUL. A piece that does not fit is left out whole, so after an
    // overflow `dst` holds a terminated beginning of the result without a partial replacement.
    if (out + n > size - 1) {
      dst[out] = 0;
      return ERR_BUFFER_OVERFLOW;
    }
    memcpy(dst + out, piece, n);
    out += n;
  }
  dst[out] = 0;
  return 0;
}

// Follows getline: "a,,b" gives three pieces with an empty one in the middle, but a delimiter at
// the very end adds no empty piece, and an empty text gives none.
std::vector<std::string> split_string(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

// The arguments are pointers into `line`, which is cut up with NULs, so `line` must be writable
// and outlive `argv`. A quote counts only at the start of a word, and "" yields an empty argument.
int split_args(char* line, char** argv, int argv_size) {
  if (argv_size < 1) return 0;
  int count = 0;
  char* p = line;
  // The last slot is reserved for the closing null pointer: an array of 3 takes two arguments, and
  // the rest of the line is ignored.
  while (count < argv_size - 1) {
    while (is_blank(*p)) p++;
    if (!*p) break;
    char* end;
    if (*p == '"' || *p == '\'') {
      char quote = *p++;
      end = strchr(p, quote);
      // An unclosed quote runs to the end of the line.
      if (!end) end = p + strlen(p);
    } else {
      end = p;
      while (*end && !is_blank(*end)) end++;
    }
    argv[count++] = p;
    // At the end of the line there is no separator to overwrite, and going on at end + 1 would
    // read past the NUL.
    if (!*end) break;
    *end = 0;
    p = end + 1;
  }
  argv[count] = nullptr;
  return count;
}

void remove_translation_marks(char* text) {
  remove_all(text, "_(\"");
  remove_all(text, "\")");
}

// `text` must come from malloc, since it may be moved by realloc: the caller goes on with the
// returned pointer and drops the old one. When memory runs out the old block is still valid and is
// returned without the newline.
char* ensure_newline(char* text) {
  size_t n = strlen(text);
  if (n && text[n - 1] == '\n') return text;
  char* grown = static_cast<char*>(realloc(text, n + 2));
  if (!grown) return text;
  grown[n] = '\n';
  grown[n + 1] = 0;
  return grown;
}

void split_option_sections(const std::string& text, std::string& zemlo_part, std::string& vbox_part,
                           std::string& other_parts) {
  zemlo_part.clear();
  vbox_part.clear();
  other_parts.clear();
  size_t pos = 0;
  // Sections must follow each other directly; a blank or other text between them ends the scan, as
  // does a missing "]".
  while (pos < text.size() && text[pos] == '[') {
    size_t close = text.find(']', pos);
    if (close == std::string::npos) break;
    std::string section = text.substr(pos, close - pos + 1);
    // The mark may stand anywhere between the brackets. A later section of the same kind replaces
    // the earlier one, while unrecognised sections are joined in order; brackets are kept in all
    // three results.
    if (section.find("ZEMLO") != std::string::npos) {
      zemlo_part = section;
    } else if (section.find("vbox") != std::string::npos) {
      vbox_part = section;
    } else {
      other_parts += section;
    }
    pos = close + 1;
  }
}

void add_unique(const std::string& s, std::vector<std::string>& list) {
  for (const std::string& item : list) {
    if (item == s) return;
  }
  list.push_back(s);
}

void split_url(const char* url, URL_PARTS& parts) {
  static const struct {
    const char* prefix;
    int scheme;
  } schemes[] = {{"http://", URL_SCHEME_HTTP},
                 {"https://", URL_SCHEME_HTTPS},
                 {"socks://", URL_SCHEME_SOCKS}};
  parts = URL_PARTS();
  const char* rest = url;
  for (const auto& s : schemes) {
    if (starts_with(url, s.prefix)) {
      parts.scheme = s.scheme;
      rest = url + strlen(s.prefix);
      break;
    }
  }
  // A working copy, because the parsing below writes NULs over the separators.
  char work[256];
  bounded_copy(work, rest, sizeof work);
  char* host = work;
  // User information ends at an "@" before the path; one in the path (a
  // mail address in a query) is part of the path.
  char* at = strchr(work, '@');
  char* slash = strchr(work, '/');
  if (at && (!slash || at < slash)) {
    *at = 0;
    if (char* colon = strchr(work, ':')) {
      *colon = 0;
      bounded_copy(parts.password, colon + 1, sizeof parts.password);
    }
    bounded_copy(parts.user_name, work, sizeof parts.user_name);
    host = at + 1;
  }
  // The path has to be cut off before the search for the port, or a ":" inside it would be taken
  // for the port's.
  if ((slash = strchr(host, '/'))) {
    *slash = 0;
    bounded_copy(parts.path, slash + 1, sizeof parts.path);
  }
  if (char* colon = strchr(host, ':')) {
    *colon = 0;
    parts.port = parse_port(colon + 1);
  } else {
    parts.port = parts.scheme == URL_SCHEME_HTTPS ? 443 : 80;
  }
  bounded_copy(parts.host, host, sizeof parts.host);
}

bool url_is_https(const char* url) { return starts_with(url, "https://"); }

bool is_valid_project_url(const char* url) {
  const char* rest;
  if (starts_with(url, "http://")) {
    rest = url + 7;
  } else if (starts_with(url, "https://")) {
    rest = url + 8;
  } else {
    return false;
  }
  const char* dot = strchr(rest, '.');
  if (!dot || dot == rest) return false;
  const char* slash = strchr(dot, '/');
  if (!slash || slash == dot + 1) return false;
  size_t n = strlen(url);
  return url[n - 1] == '/';
}

void canonicalize_url(char* url, size_t size) {
  std::string text = url;
  bool secure = false;
  size_t sep = text.find("://");
  if (sep != std::string::npos) {
    // The scheme is judged by the position of "://" alone: 5 fits "https", and anything else, or
    // no scheme, becomes http.
    secure = sep == 5;
    text.erase(0, sep + 3);
  }
  if (text.size() > URL_BUFFER_SIZE - 1) text.resize(URL_BUFFER_SIZE - 1);
  // Runs after the scheme is removed, whose own "//" would be collapsed otherwise. One slash goes
  // per round, so "a///b" takes two.
  for (size_t doubled; (doubled = text.find("//")) != std::string::npos;) text.erase(doubled, 1);
  if ((text.empty() || text.back() != '/') && text.size() <= URL_BUFFER_SIZE - 3) text += '/';
  std::string out = (secure ? "https://" : "http://") + text;
  bounded_copy(url, out.c_str(), size);
}

void canonicalize_url_string(std::string& url) {
  char buf[URL_BUFFER_SIZE];
  bounded_copy(buf, url.c_str(), sizeof buf);
  canonicalize_url(buf, sizeof buf);
  url = buf;
}

void url_to_dir_name(const char* url, char* out, size_t size) { dir_name_of_url(url, out, size); }

// Drops one final "_", which a canonical URL's closing slash turns into: "a.org_b" where
// url_to_dir_name gives "a.org_b_". The two names are not interchangeable.
void url_to_dir_name_trimmed(const char* url, char* out, size_t size) {
  dir_name_of_url(url, out, size);
  size_t n = strlen(out);
  if (n && out[n - 1] == '_') out[n - 1] = 0;
}

void url_escape(const char* in, char* out, size_t size) {
  // With size 10 the limit is 7: the last byte starts at 6 characters or fewer and adds at most 3,
  // which makes 9 and the NUL. The copy thus never cuts an escape in two.
  std::string escaped = escape_bytes(in, strlen(in), size > 3 ? size - 3 : 0);
  bounded_copy(out, escaped.c_str(), size);
}

void url_escape_string(std::string& text) {
  text = escape_bytes(text.data(), text.size(), std::string::npos);
}

void url_unescape(char* buf, size_t size) {
  if (size == 0) return;
  // Bounding the length by size - 1 leaves room for the NUL even if `buf` came without one.
  size_t n = unescape_bytes(buf, strnlen(buf, size - 1));
  buf[n] = 0;
}

void url_unescape_string(std::string& text) { text.resize(unescape_bytes(&text[0], text.size())); }

const char* describe_network_status(int status) {
  static const STATE_NAME names[] = {{0, "online"},
                                     {1, "need connection"},
                                     {2, "don't need connection"},
                                     {3, "reference site lookup pending"}};
  return name_of(status, names, "unknown");
}

const char* describe_contact_reason(int reason) {
  static const STATE_NAME names[] = {
      {1, "Requested by user"},          {2, "To report completed tasks"},    {3, "To fetch work"},
      {4, "To send trickle-up message"}, {5, "Requested by account manager"}, {6, "Project initialization"},
      {7, "Requested by project"}};
  return name_of(reason, names, "Unknown reason");
}

// The codes up to 4096 are single bits, but they are compared as whole values, so a combination
// such as 3 gives "unknown reason". Those from 4097 on are plain numbers, not bits.
const char* describe_suspend_reason(int reason) {
  static const STATE_NAME names[] = {{1, "on batteries"},
                                     {2, "computer is in use"},
                                     {4, "user request"},
                                     {8, "time of day"},
                                     {16, "CPU benchmarks in progress"},
                                     {32, "need disk space - check preferences"},
                                     {128, "no recent user activity"},
                                     {256, "initial delay"},
                                     {512, "an exclusive app is running"},
                                     {1024, "CPU is busy"},
                                     {2048, "network transfer limit exceeded"},
                                     {4096, "requested by operating system"},
                                     {4097, "not connected to WiFi network"},
                                     {4098, "battery low"},
                                     {4099, "battery thermal protection"},
                                     {4100, "GUI not active"}};
  return name_of(reason, names, "unknown reason");
}

const char* describe_run_mode(int mode) {
  static const STATE_NAME names[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};
  return name_of(mode, names, "unknown");
}

const char* describe_battery_state(int state) {
  static const STATE_NAME names[] = {{1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"}};
  return name_of(state, names, "unknown");
}

const char* describe_result_state(int state) {
  static const STATE_NAME names[] = {{0, "new"},           {1, "downloading"},  {2, "downloaded"},
                                     {3, "compute error"}, {4, "uploading"},    {5, "uploaded"},
                                     {6, "aborted"},       {7, "upload failed"}};
  return name_of(state, names, "unknown");
}

const char* describe_scheduler_state(int state) {
  static const STATE_NAME names[] = {{0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};
  return name_of(state, names, "unknown");
}

const char* describe_process_state(int state) {
  static const STATE_NAME names[] = {{0, "UNINITIALIZED"}, {1, "EXECUTING"},     {2, "EXITED"},
                                     {3, "WAS_SIGNALED"},  {4, "EXIT_UNKNOWN"},  {5, "ABORT_PENDING"},
                                     {6, "ABORTED"},       {7, "COULDNT_START"}, {8, "QUIT_PENDING"},
                                     {9, "SUSPENDED"},     {10, "COPY_PENDING"}};
  return name_of(state, names, "Unknown");
}

const char* describe_work_state(int state) {
  static const STATE_NAME names[] = {
      {0, "uninitialized"}, {1, "in progress"}, {2, "completed"}, {3, "aborted"}, {4, "retired"}};
  return name_of(state, names, "unknown");
}

void update_decaying_average(double now, double work_start_time, double work, double half_life, double& avg,
                             double& avg_time) {
  // Work per day over a vanishing interval: the limit of the decayed form as
  // the interval goes to 0, instead of a division by (nearly) zero.
  const double instant = work * M_LN2 * SECONDS_PER_DAY / half_life;
  if (avg_time != 0) {
    double diff = now - avg_time;
    double weight = 1, interval_days = 0;
    // When the clock has gone back, the old average is kept undecayed and the work is added in its
    // instant form.
    if (diff >= 0) {
      interval_days = diff / SECONDS_PER_DAY;
      weight = exp(-diff * M_LN2 / half_life);
    }
    avg *= weight;
    avg += 1 - weight > 0.000001 ? (1 - weight) * work / interval_days : instant;
  } else if (work != 0) {
    double elapsed = now - work_start_time;
    // A first report at the start time itself would divide by zero and
    // leave an infinite average that no later update can bring back.
    avg = elapsed > 0 ? work / (elapsed / SECONDS_PER_DAY) : instant;
  }
  // Set even when no work was reported or the clock went back, so the next interval counts from
  // this call.
  avg_time = now;
}
