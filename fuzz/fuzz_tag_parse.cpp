// Feeds arbitrary text to the one-line tag parsers and the XML text
// operations, as client messages, status files and init data lines reach
// them. The first line of the input is used as the tag or name to look for,
// the rest as the text searched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/base.h"
#include "support/tag_parse.h"
#include "support/xml_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void line_parsers(const char* line, const char* tag) {
  char small[8];
  if (line_text(line, tag, small)) check(strlen(small) < sizeof small);
  std::string s;
  line_string(line, tag, s);
  double x;
  line_double(line, tag, x);
  int n;
  line_int(line, tag, n);
  bool b;
  line_bool(line, tag, b);
  line_attr(line, tag, small, sizeof small);
  check(strlen(small) < sizeof small);
}

void text_operations(const std::string& line, const char* tag) {
  char out[40];
  extract_venue(line.c_str(), tag, out, sizeof out);
  check(strlen(out) < sizeof out);
  char text[64];
  bounded_copy(text, line.c_str(), sizeof text);
  replace_first(text, sizeof text, tag, "<replaced>");
  check(strlen(text) < sizeof text);
  replace_between(text, sizeof text, "<", ">", tag);
  check(strlen(text) < sizeof text);
  remove_between(text, tag, ">");
  const char* cursor = line.c_str();
  while (next_line(out, sizeof out, cursor)) check(strlen(out) < sizeof out);
  std::string copy = line;
  unescape_string(copy);
  check(copy.size() <= line.size());
}

void copiers(const std::string& line, const char* tag) {
  TEXT_STREAM stream;
  stream.attach_string(line.c_str());
  (void)skip_line_element(line.c_str(), &stream);
  char buf[48];
  stream.attach_string(line.c_str());
  (void)copy_element_contents_buf(&stream, tag, buf, sizeof buf);
  check(strlen(buf) < sizeof buf);
  if (line.empty()) return;
  FILE* f = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
  if (!f) return;
  char* out = nullptr;
  if (copy_element_text(f, tag, out) == 0) free(out);
  rewind(f);
  (void)copy_lines_until(f, tag, buf, sizeof buf);
  check(strlen(buf) < sizeof buf);
  rewind(f);
  std::string until;
  if (*tag) (void)read_until_marker(f, tag, until);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.c_str();  // the parsers see terminated text
  size_t newline = input.find('\n');
  std::string tag = newline == std::string::npos ? "<a>" : input.substr(0, newline);
  std::string line = newline == std::string::npos ? input : input.substr(newline + 1);
  line_parsers(line.c_str(), tag.c_str());
  line_parsers(line.c_str(), "<a>");
  line_parsers(line.c_str(), "suspend_network");
  text_operations(line, tag.c_str());
  copiers(line, tag.c_str());
  return 0;
}
