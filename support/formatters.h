// Text formatters (time stamps, durations, byte counts), string and URL
// utilities, the texts of the client's state numbers and a decaying average.
//
// guestkeeper itself calls none of these; the library is shared with the
// platform's other tools, which do.
//
// Everything here is a pure function of its arguments, except that
// precise_time_string returns a per-thread buffer. Functions that write into
// a caller's buffer take its size and never write past it: a text that does
// not fit is cut (always terminated), unless the contract names a result code
// for it. Results are codes of support/base.h.
//
// Threads: any function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Times. `t` is seconds since the epoch as wall_clock() returns it; a time
// the C library cannot convert prints as an empty text.

// Local time as "%Y-%m-%d %H:%M:%S.%04d" (ten-thousandths of the second,
// rounded; a fraction that rounds up to a whole second advances the second).
// Per-thread buffer, valid until this thread's next call.
const char* precise_time_string(double t);
// Local time as "%4d%02d%02d%02d%02d%02d" (year, month, day, hour, minute,
// second), e.g. "20240305140709".
void compact_time_string(double t, char* buf, size_t size);
// Whole hours, minutes and seconds, then the hundredths of the fraction:
// "%uh%02um%02us%02u", e.g. 3723.456 -> "1h02m03s45". A negative or NaN
// duration counts as 0.
void hms_string(double seconds, char* buf, size_t size);
// Whole seconds as "00:00:SS" under a minute, "00:MM:SS" under an hour,
// "HH:MM:SS" under a day, else "D days HH:MM:SS". A negative or NaN duration
// counts as 0.
std::string elapsed_string(double seconds);

// A duration in days as text, down to the smallest unit `level` names: 4
// years ("%.3f yr "), 3 days ("%.2f day(s) "), 2 hours ("%.2f hr "), 1
// minutes ("%.2f min "), 0 seconds ("%.2f sec "), a negative level whole
// seconds. Above the smallest unit, each larger unit is shown in whole numbers
// when there is at least one of it ("2 days 1 hr 5 min 3.00 sec "). Returns 0,
// or ERR_NULL when `buf` is null or `days` is negative, infinite or NaN (`buf`
// is then empty).
int days_to_text(double days, int level, char* buf, size_t size);

// "<value>/<total> <unit>" with two decimals, the unit (TB, GB, MB, KB:
// powers of 1024) chosen by `total`; below 1 KB whole "bytes". With total 0
// only `value` is shown, its unit chosen by itself.
void bytes_pair_text(double value, double total, char* dst, size_t size);

// Strings.

// Copies `src` into `dst` with every occurrence of `from` replaced by `to`.
// ERR_BUFFER_OVERFLOW when the result would not fit in `size` bytes: `dst`
// then holds the part that fitted, terminated. An empty `from` replaces
// nothing.
int substitute(const char* src, char* dst, size_t size, const char* from, const char* to);
// The pieces of `text` between `delimiter`s; a trailing delimiter gives no
// empty last piece, an empty text no piece.
std::vector<std::string> split_string(const std::string& text, char delimiter);
// Splits `line` in place into arguments separated by white space. An argument
// that begins with a single or a double quote runs to the next quote of the
// same kind, or to the end of the line when there is none, and does not hold
// the quotes. Stores at most `argv_size` - 1 pointers into `argv` and a null
// after them; returns how many were stored (0 for an empty line).
int split_args(char* line, char** argv, int argv_size);
// Deletes every `_("` and then every `")` from `text`, in place.
void remove_translation_marks(char* text);
// `text` (from malloc) ending with a newline: when it does not, it is
// reallocated to make room and "\n" appended. Returns the text, possibly
// moved; when the reallocation fails, the original text unchanged.
char* ensure_newline(char* text);
// For a text beginning with "[": takes its bracketed sections ("[...]") one
// after the other while each follows the previous one directly. A section
// holding "ZEMLO" goes into `zemlo_part`, one holding "vbox" into
// `vbox_part`, every other one is appended to `other_parts`. All three are
// emptied first.
void split_option_sections(const std::string& text, std::string& zemlo_part, std::string& vbox_part,
                           std::string& other_parts);
// Appends `s` to `list` unless it is already there.
void add_unique(const std::string& s, std::vector<std::string>& list);

// URLs.

// Parts of a URL, as split_url finds them.
struct URL_PARTS {
  int scheme = 0;  // URL_SCHEME_*
  char user_name[256] = {0};
  char password[256] = {0};
  char host[256] = {0};
  int port = 0;
  char path[256] = {0};  // after the "/" that ends the host, without it
};
enum URL_SCHEME : int {
  URL_SCHEME_NONE = 0,
  URL_SCHEME_HTTP = 1,  // "http://"
  URL_SCHEME_HTTPS = 2,  // "https://"
  URL_SCHEME_SOCKS = 3,  // "socks://"
};

// "http://", "https://" or "socks://" (or none) at the start; then user name
// and password ("name:password@") when an "@" comes before the first "/";
// then the host, an optional ":port" (default 443 for https, else 80; digits
// beyond the range of int give INT_MAX) and the path. Every text is cut to
// 255 characters.
void split_url(const char* url, URL_PARTS& parts);
// The URL begins with "https://".
bool url_is_https(const char* url);
// Begins with "http://" or "https://", has a "." after the scheme (not
// right after it), a "/" after that "." (not right after it), and ends with
// "/".
bool is_valid_project_url(const char* url);
// The canonical form of a project URL: the scheme becomes "http://" or
// "https://" (the latter when the scheme had five letters), every "//" after
// it becomes "/", and a final "/" is added. At most 1023 characters after the
// scheme are looked at; the result is cut to size - 1.
void canonicalize_url(char* url, size_t size);
// The same for a string (through a 1024-byte buffer).
void canonicalize_url_string(std::string& url);
// The text after "://" (all of it without one), every character other than a
// letter, digit, "-", "." or "_" replaced by "_". The trimmed form also drops
// one trailing "_": the name of a project's folder under "projects".
void url_to_dir_name(const char* url, char* out, size_t size);
void url_to_dir_name_trimmed(const char* url, char* out, size_t size);
// Letters and digits are kept, every other byte becomes "%" and two upper-case
// hex digits. Stops once the output holds size - 3 characters or more, so a
// last escape always fits whole (nothing is written for size 3 or less but
// the terminator).
void url_escape(const char* in, char* out, size_t size);
// The same for a string, without a length limit; embedded NULs are escaped.
void url_escape_string(std::string& text);
// "%" and two hex digits (either case) become that byte, in place, looking at
// no more than size - 1 characters of `buf`. A "%" without two hex digits
// after it is kept as it is. A "%00" ends the text.
void url_unescape(char* buf, size_t size);
// The same for a string, without a length limit (a "%00" is kept as a NUL).
void url_unescape_string(std::string& text);

// Texts of the client's state numbers (none is produced by guestkeeper).
// Each returns a constant text, "unknown" (or the like) for other numbers.
const char* describe_network_status(int status);
const char* describe_contact_reason(int reason);
// The reasons are single values, not bits to combine.
const char* describe_suspend_reason(int reason);
const char* describe_run_mode(int mode);
const char* describe_battery_state(int state);
const char* describe_result_state(int state);
const char* describe_scheduler_state(int state);
const char* describe_process_state(int state);
const char* describe_work_state(int state);

// Folds `work`, done between `work_start_time` (or the last update) and
// `now`, into `avg`, an exponentially decaying average of work per day with
// the given half-life in seconds; `avg_time` is the time of the last update (0
// for none) and becomes `now`.
void update_decaying_average(double now, double work_start_time, double work, double half_life, double& avg,
                             double& avg_time);
