/*
 * Picks values out of small XML texts by substring search, copies raw element text out of files
 * and streams, and edits XML held in character buffers. The line parsers find a tag, then convert
 * or copy what follows it. The copiers read piece by piece until an end marker turns up,
 * collecting into a fixed buffer, a std::string or a malloc()ed block. A few helpers at the top
 * carry the shared rules on cutting, growing and range errors. No state is kept between calls
 * except the position of the file, stream or cursor passed in.
 */
#include "support/tag_parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/base.h"
#include "support/xml_reader.h"

namespace {

// Copies the n characters at `src` into `dst` (of `size` bytes), cut to
// size - 1 and terminated.
void copy_span(char* dst, int size, const char* src, size_t n) {
  if (size <= 0) return;
  // One byte is reserved for the NUL: with size 5 and n 9, four characters are copied and dst[4]
  // ends them.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// strtol() base 0 of the text at `text`; false on a range error.
bool convert_int(const char* text, long& value) {
  // strtol() leaves errno alone on success, so a stale ERANGE would otherwise look like a failure.
  // Trailing text is not checked: "12abc" gives 12, and text without a number gives 0.
  errno = 0;
  value = strtol(text, nullptr, 0);
  return errno == 0;
}

// Appends `piece` to the malloc()ed text, growing it to exactly the new
// length plus the NUL. False (text untouched) when memory runs out.
bool append_malloced(char*& text, size_t& len, const char* piece) {
  size_t n = strlen(piece);
  // The first call passes a null text, for which realloc() acts as malloc(). The result is held
  // apart until it is known to be good, so on failure the caller still owns the old block and must
  // free it.
  char* grown = static_cast<char*>(realloc(text, len + n + 1));
  if (!grown) return false;
  memcpy(grown + len, piece, n + 1);
  text = grown;
  len += n;
  return true;
}

// Appends `line` to the text of `len` characters in `dst` (of `size`
// bytes) when it fits with a byte to spare; false when it does not.
bool append_if_fits(char* dst, int size, size_t& len, const char* line) {
  size_t d = strlen(line);
  // With size 10 and len 4, a line of 4 characters is taken and one of 5 refused. The signed
  // 64-bit arithmetic keeps the right side from wrapping to a huge value when little room is left.
  if (static_cast<long long>(d) >= static_cast<long long>(size) - static_cast<long long>(len) - 1)
    return false;
  memcpy(dst + len, line, d + 1);
  len += d;
  return true;
}

// Replaces the stretch [from, to) of `text` by `replacement`, keeping the
// result within text_size - 1 characters.
void splice(char* text, int text_size, const char* from, const char* to, const char* replacement) {
  // The result is built in a separate string because `to` points into the very buffer that is
  // about to be overwritten.
  std::string result(text, static_cast<size_t>(from - text));
  result += replacement;
  result += to;
  bounded_copy(text, result.c_str(), static_cast<size_t>(text_size));
}

}  // namespace

// --- Line parsers -----------------------------------------------------------

bool line_text(const char* line, const char* open_tag, char* dst, int size) {
  const char* match = strstr(line, open_tag);
  if (!match || size <= 0) return false;
  const char* value = strchr(match, '>');
  if (!value) return false;
  value++;
  const char* value_end = strchr(value, '<');
  if (!value_end) return false;
  copy_span(dst, size, value, static_cast<size_t>(value_end - value));
  // Stripping comes before decoding, so white space written as an entity survives: " x&#32; "
  // becomes "x&#32;" and then "x ". The cut in copy_span() likewise counts characters that are
  // still encoded.
  strip_string(dst);
  unescape_xml_text(dst);
  return true;
}

bool line_string(const char* line, const char* open_tag, std::string& s) {
  char value[1024];
  if (!line_text(line, open_tag, value)) return false;
  s = value;
  return true;
}

bool line_double(const char* line, const char* open_tag, double& x) {
  const char* match = strstr(line, open_tag);
  if (!match) return false;
  errno = 0;
  x = strtod(match + strlen(open_tag), nullptr);
  return errno == 0 && is_finite(x);
}

bool line_int(const char* line, const char* open_tag, int& n) {
  const char* match = strstr(line, open_tag);
  if (!match) return false;
  long value;
  // The comparison with the int limits matters where long is wider: 3000000000 converts without a
  // range error there and would change its value in the cast.
  if (!convert_int(match + strlen(open_tag), value) || value < INT_MIN || value > INT_MAX) return false;
  n = static_cast<int>(value);
  return true;
}

bool line_bool(const char* line, const char* name, bool& b) {
  if (!strstr(line, name)) return false;
  std::string tag = std::string("<") + name;
  // The self-closed forms are tried first, so one of them anywhere in the line outranks a
  // "<name>0" elsewhere in it.
  if (strstr(line, (tag + "/>").c_str()) || strstr(line, (tag + " />").c_str())) {
    b = true;
    return true;
  }
  tag += ">";
  const char* match = strstr(line, tag.c_str());
  long value;
  if (!match || !convert_int(match + tag.size(), value)) return false;
  b = value != 0;
  return true;
}

void line_attr(const char* line, const char* attr, char* dst, int size) {
  if (size <= 0) return;
  // Emptying `dst` first makes every early return deliver an empty string. Unlike line_text(), the
  // value is neither stripped nor decoded.
  dst[0] = 0;
  const char* match = strstr(line, attr);
  const char* open_quote = match ? strchr(match, '"') : nullptr;
  const char* close_quote = open_quote ? strchr(open_quote + 1, '"') : nullptr;
  if (!close_quote) return;
  copy_span(dst, size, open_quote + 1, static_cast<size_t>(close_quote - open_quote - 1));
}

// --- Element copiers ----------------------------------------------------------

int copy_element_text(FILE* f, const char* name, char*& out) {
  std::string start = std::string("<") + name + ">\n";
  std::string end_tag = std::string("</") + name + ">";
  char* text = nullptr;
  size_t len = 0;
  if (!append_malloced(text, len, start.c_str())) return ERR_MALLOC;
  size_t line_start = len;  // where the line being read begins in `text`
  char piece[TAG_LINE_PIECE_SIZE];
  while (fgets(piece, sizeof piece, f)) {
    // A long line comes in several pieces and the end tag may straddle two
    // of them, so it is looked for in the line read so far, from just
    // before the new piece.
    size_t search_from = std::max(line_start, len >= end_tag.size() ? len - end_tag.size() + 1 : 0);
    // With the end tag "</a>" and 10 characters gathered, the search starts at 7 at the earliest:
    // the last three old characters can begin a tag that this piece completes, while a whole tag
    // would have been found before.
    if (!append_malloced(text, len, piece)) {
      free(text);
      return ERR_MALLOC;
    }
    if (strstr(text + search_from, end_tag.c_str())) {
      // Winding `len` back to the start of the line drops whatever stood in front of the end tag;
      // the append then writes over it.
      len = line_start;
      if (!append_malloced(text, len, (end_tag + "\n").c_str())) {
        free(text);
        return ERR_MALLOC;
      }
      out = text;
      return 0;
    }
    // Only a piece ending in a newline finishes a line; otherwise the next piece continues it and
    // line_start has to stay.
    if (text[len - 1] == '\n') line_start = len;
  }
  free(text);
  return ERR_XML_PARSE;
}

int copy_element_contents(TEXT_STREAM* in, const char* end_tag, std::string& out) {
  out.clear();
  char line[TAG_LINE_PIECE_SIZE];
  while (in->get_line(line, sizeof line)) {
    if (strstr(line, end_tag)) return 0;
    // Lines are added as they come, so after a missing end tag `out` holds all that was read.
    out += line;
  }
  fprintf(stderr, "copy_element_contents(): no end tag\n");
  return ERR_XML_PARSE;
}

int copy_element_contents_buf(TEXT_STREAM* in, const char* end_tag, char* dst, int size) {
  if (size <= 0) return ERR_XML_PARSE;
  dst[0] = 0;
  size_t len = 0;
  char line[TAG_LINE_PIECE_SIZE];
  while (in->get_line(line, sizeof line)) {
    if (strstr(line, end_tag)) return 0;
    if (!append_if_fits(dst, size, len, line)) return ERR_XML_PARSE;
  }
  return ERR_XML_PARSE;
}

int skip_line_element(const char* line, TEXT_STREAM* in) {
  const char* open = strchr(line, '<');
  const char* close = open ? strchr(open, '>') : nullptr;
  if (!close) return ERR_XML_PARSE;
  // The search starts at the ">" of the start tag, so "<a>5</a>" is seen to end here. Looking at
  // close[-1] is within the line because `close` lies after `open`.
  if (strchr(close, '<') || close[-1] == '/') return 0;
  // The end tag carries the name only, not the start tag's attributes.
  const char* name_end = open + 1;
  while (name_end < close && !isspace(static_cast<unsigned char>(*name_end))) name_end++;
  // For <venue name="home"> the name stops at the blank, giving "</venue>".
  std::string marker = "</" + std::string(open + 1, name_end) + ">";
  char next[TAG_LINE_PIECE_SIZE];
  while (in->get_line(next, sizeof next)) {
    if (strstr(next, marker.c_str())) return 0;
  }
  return ERR_XML_PARSE;
}

int copy_lines_until(FILE* f, const char* marker, char* dst, int size) {
  if (size <= 0) return ERR_XML_PARSE;
  dst[0] = 0;
  size_t len = 0;
  bool dropped = false;
  char line[TAG_LINE_PIECE_SIZE];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, marker)) return dropped ? ERR_XML_PARSE : 0;
    // Reading on after a drop leaves the file just past the marker line, ready for the caller's
    // next read. A later, shorter line may still fit and be added, so after a failure the text can
    // have gaps.
    if (!append_if_fits(dst, size, len, line)) dropped = true;
  }
  return ERR_XML_PARSE;
}

int copy_lines_until_alloc(FILE* f, const char* marker, char*& out) {
  size_t capacity = 4000000;
  char* work = static_cast<char*>(malloc(capacity));
  if (!work) return ERR_XML_PARSE;
  size_t len = 0;
  char line[TAG_LINE_PIECE_SIZE];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, marker)) {
      // The text is moved to a block of len + 1 bytes, so the large work buffer never leaves this
      // function. The NUL is added only here; `work` itself is not terminated.
      out = static_cast<char*>(malloc(len + 1));
      if (out) {
        memcpy(out, work, len);
        out[len] = 0;
      }
      free(work);
      return out ? 0 : ERR_XML_PARSE;
    }
    size_t d = strlen(line);
    // The extra byte keeps `len` below the capacity. `capacity` changes only after realloc() has
    // succeeded, so it matches the block at all times.
    while (len + d + 1 > capacity) {
      char* grown = static_cast<char*>(realloc(work, capacity * 2));
      if (!grown) {
        free(work);
        return ERR_XML_PARSE;
      }
      work = grown;
      capacity *= 2;
    }
    memcpy(work + len, line, d);
    len += d;
  }
  free(work);
  return ERR_XML_PARSE;
}

int read_until_marker(FILE* f, const char* marker, std::string& out) {
  out.clear();
  size_t marker_len = strlen(marker);
  int c;
  // Reading by character lets the marker stand anywhere in a line and leaves the file right behind
  // it. With marker "</x>", input "ab</x>" matches at six characters and is cut back to "ab".
  while ((c = fgetc(f)) != EOF) {
    out += static_cast<char>(c);
    if (out.size() >= marker_len && out.compare(out.size() - marker_len, marker_len, marker) == 0) {
      out.resize(out.size() - marker_len);
      return 0;
    }
  }
  return ERR_XML_PARSE;
}

int copy_stream(FILE* from, FILE* to) {
  char block[1024];
  for (;;) {
    size_t n = fread(block, 1, sizeof block, from);
    if (fwrite(block, 1, n, to) != n) return ERR_FWRITE;
    // A full block means there may be more. For 2048 bytes the third read returns 0, the empty
    // write counts as complete and the loop ends.
    if (n < sizeof block) return 0;
  }
}

// --- String operations on XML text -------------------------------------------

bool remove_between(char* text, const char* start, const char* end) {
  char* from = strstr(text, start);
  // The end is searched only behind the start marker, so the two cannot overlap even when they are
  // the same string.
  char* to = from ? strstr(from + strlen(start), end) : nullptr;
  if (!to) return false;
  to += strlen(end);
  // The ranges overlap, hence memmove(); the extra byte brings the NUL along.
  memmove(from, to, strlen(to) + 1);
  return true;
}

bool replace_first(char* text, int text_size, const char* pattern, const char* replacement) {
  char* from = strstr(text, pattern);
  if (!from) return false;
  splice(text, text_size, from, from + strlen(pattern), replacement);
  return true;
}

bool replace_between(char* text, int text_size, const char* start, const char* end, const char* replacement) {
  char* from = strstr(text, start);
  if (!from) return false;
  from += strlen(start);
  char* to = strstr(from, end);
  if (!to) return false;
  splice(text, text_size, from, to, replacement);
  return true;
}

char* next_line(char* dst, int size, const char*& cursor) {
  const char* newline = strchr(cursor, '\n');
  if (!newline || size <= 0) return nullptr;
  copy_span(dst, size, cursor, static_cast<size_t>(newline - cursor));
  // The cursor passes the whole line even when the copy was cut, so the rest of a long line is not
  // delivered as a line of its own.
  cursor = newline + 1;
  return dst;
}

void extract_venue(const char* text, const char* venue, char* out, int size) {
  if (size <= 0) return;
  out[0] = 0;
  std::string start = std::string("<venue name=\"") + venue + "\">";
  const char* chosen = strstr(text, start.c_str());
  if (chosen) {
    bounded_copy(out, chosen + start.size(), static_cast<size_t>(size));
    if (char* venue_end = strstr(out, "</venue")) *venue_end = 0;
    return;
  }
  // No such venue: the general preferences are what lies outside every venue.
  std::string outside;
  const char* rest = text;
  while (const char* section = strstr(rest, "<venue")) {
    outside.append(rest, static_cast<size_t>(section - rest));
    const char* section_end = strstr(section, "</venue>");
    // Pointing `rest` at an empty string ends the loop and adds nothing afterwards. For a<venue
    // name="x">b</venue>c the result is "ac".
    rest = section_end ? section_end + strlen("</venue>") : "";
  }
  outside += rest;
  bounded_copy(out, outside.c_str(), static_cast<size_t>(size));
}

void unescape_string(std::string& s) {
  std::vector<char> copy(s.begin(), s.end());
  copy.push_back(0);
  unescape_xml_text(copy.data());
  // Assigning from a char pointer stops at the first NUL, which sets the shorter length after
  // decoding.
  s = copy.data();
}
