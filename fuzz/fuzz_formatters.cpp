// Feeds arbitrary text to the URL and argument parsers of the text
// formatters, as URLs from preferences, proxy settings and command lines
// reach them. Every buffer is exactly as large as it is said to be, so a
// read or write past it is caught; escaping then unescaping must give the
// input back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/formatters.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A heap copy of `text` (terminated) with `extra` bytes more.
std::vector<char> buffer_of(const std::string& text, size_t extra = 0) {
  std::vector<char> buf(text.begin(), text.end());
  buf.resize(text.size() + 1 + extra, 0);
  return buf;
}

void urls(const std::string& text) {
  URL_PARTS parts;
  split_url(text.c_str(), parts);
  for (const char* field : {parts.user_name, parts.password, parts.host, parts.path}) {
    check(strnlen(field, 256) < 256);
  }
  std::vector<char> url = buffer_of(text, 16);
  canonicalize_url(url.data(), url.size());
  check(strnlen(url.data(), url.size()) < url.size());
  std::string canonical = text.c_str();
  canonicalize_url_string(canonical);
  check(canonical.size() < 1024);
  is_valid_project_url(text.c_str());
  url_is_https(text.c_str());
  char name[32];
  url_to_dir_name_trimmed(text.c_str(), name, sizeof name);
  check(strlen(name) < sizeof name);
}

void escapes(const std::string& text) {
  std::vector<char> unescaped = buffer_of(text);
  url_unescape(unescaped.data(), unescaped.size());
  check(strlen(unescaped.data()) <= text.size());
  std::string round = text;
  url_escape_string(round);
  url_unescape_string(round);
  check(round == text);
  std::vector<char> out(text.size() % 64 + 1);
  url_escape(text.c_str(), out.data(), out.size());
  check(strlen(out.data()) < out.size());
}

void strings(const std::string& text) {
  std::vector<char> line = buffer_of(text);
  char* argv[9];
  int n = split_args(line.data(), argv, 9);
  check(n >= 0 && n < 9 && argv[n] == nullptr);
  for (int i = 0; i < n; i++) check(argv[i] >= line.data() && argv[i] < line.data() + line.size());
  std::vector<char> dst(text.size() % 48 + 1);
  substitute(text.c_str(), dst.data(), dst.size(), "%", "%25");
  check(strlen(dst.data()) < dst.size());
  std::vector<char> marked = buffer_of(text);
  remove_translation_marks(marked.data());
  std::string zemlo, vbox, other;
  split_option_sections(text, zemlo, vbox, other);
  check(zemlo.size() + vbox.size() + other.size() <= text.size());
  split_string(text, ',');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  urls(input.c_str());
  escapes(input);
  strings(input.c_str());
  return 0;
}
