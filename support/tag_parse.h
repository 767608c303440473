// Reading small XML texts without the item reader: client messages, status
// and soft-link files, single lines of init_data.xml. These functions search
// the text for a tag and convert what follows; they never look at nesting.
// All searches are plain substring searches, so a tag inside a value or a
// comment matches too and the first match wins. Numbers are converted with
// errno cleared first; integers take a 0x (hex) or 0 (octal) prefix.
//
// Also here: copiers that take an element's raw text, markup included, out of
// a file or stream line by line, and string operations on XML text.
//
// Results: the line parsers answer bool and leave the caller's value alone on
// false (except line_double, see there). The copiers return 0, ERR_XML_PARSE
// (-112) for a missing end, ERR_MALLOC (-101) when memory runs out and
// ERR_FWRITE (-105) for a short write. Strings handed out through char*&
// were allocated with malloc() and belong to the caller, who free()s them.
//
// Threads: no shared state; any thread may call, each on its own data.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

struct TEXT_STREAM;  // support/xml_reader.h

// Size of the pieces in which the copiers read lines (longer physical lines
// arrive in several pieces).
enum : int { TAG_LINE_PIECE_SIZE = 256 };

// --- Line parsers -----------------------------------------------------------

// `open_tag` includes its brackets, e.g. "<soft_link>". The value runs from
// just after the first ">" at or after the match to the next "<"; it is cut
// to size - 1 characters, stripped of white space and entity-decoded into
// `dst`. False when the tag is missing or no "<" follows the value.
bool line_text(const char* line, const char* open_tag, char* dst, int size);
template <size_t N>
bool line_text(const char* line, const char* open_tag, char (&dst)[N]) {
  return line_text(line, open_tag, dst, static_cast<int>(N));
}
// line_text() through a 1024-byte buffer into `s` (unchanged on false).
bool line_string(const char* line, const char* open_tag, std::string& s);
// strtod() of the text right after `open_tag`. Whenever the tag is present
// the converted value is stored in `x`, even on false; true only when there
// was no range error and the value is finite.
bool line_double(const char* line, const char* open_tag, double& x);
// strtol() of the text right after `open_tag`; stored and true only without
// a range error (values outside int count as one).
bool line_int(const char* line, const char* open_tag, int& n);
// `name` is bare. "<name/>" or "<name />" give true; "<name>N" gives N != 0;
// false (b unchanged) when `name` occurs nowhere, when neither form is there
// or when N is out of range.
bool line_bool(const char* line, const char* name, bool& b);
// `dst` becomes the text between the first two double quotes after `attr`
// (e.g. attr "name" in <venue name="home">), cut to size - 1 characters;
// empty when `attr` or either quote is missing.
void line_attr(const char* line, const char* attr, char* dst, int size);

// --- Element copiers ----------------------------------------------------------

// `name` is bare. Reads lines from `f` up to one containing "</name>" and
// hands out "<name>\n" + the lines before it + "</name>\n" (any text in front
// of the end tag on its line is dropped). ERR_XML_PARSE when the file ends
// first, ERR_MALLOC when the text cannot grow; `out` is set only on success.
[[nodiscard]] int copy_element_text(FILE* f, const char* name, char*& out);
// Lines from `in` up to (not including) the one containing `end_tag` into
// `out`. At the end of input: a note on stderr and ERR_XML_PARSE.
[[nodiscard]] int copy_element_contents(TEXT_STREAM* in, const char* end_tag, std::string& out);
// The same into `dst` (of `size` bytes, always terminated). A line that does
// not fit stops the copy with ERR_XML_PARSE, keeping what was gathered; the
// end of input gives ERR_XML_PARSE without a note.
[[nodiscard]] int copy_element_contents_buf(TEXT_STREAM* in, const char* end_tag, char* dst, int size);
// Skips the element whose start tag was found in `line`: 0 when it ends on
// that line (a second "<" after the tag, or "/>"), else reads lines from `in`
// up to the one holding "</" + tag name + ">". ERR_XML_PARSE for a line
// without a complete tag or when the input ends first.
[[nodiscard]] int skip_line_element(const char* line, TEXT_STREAM* in);
// Like copy_element_contents_buf() from a FILE, but a line that does not fit
// is dropped and reading goes on: 0 only when the marker line arrived and
// nothing was dropped.
[[nodiscard]] int copy_lines_until(FILE* f, const char* marker, char* dst, int size);
// Lines up to (not including) the one containing `marker`, in a buffer that
// grows as needed, handed out at its exact size. ERR_XML_PARSE at the end of
// the file or when memory runs out.
[[nodiscard]] int copy_lines_until_alloc(FILE* f, const char* marker, char*& out);
// `out` becomes the characters read up to `marker` (which is consumed, not
// kept); ERR_XML_PARSE when the file ends first.
[[nodiscard]] int read_until_marker(FILE* f, const char* marker, std::string& out);
// Copies the rest of `from` to `to`; ERR_FWRITE on a short write.
[[nodiscard]] int copy_stream(FILE* from, FILE* to);

// --- String operations on XML text -------------------------------------------

// Removes everything from the first `start` to the end of the next `end`
// after it. False (text unchanged) when either is missing.
bool remove_between(char* text, const char* start, const char* end);
// Replaces the first `pattern` in `text` (a buffer of `text_size` bytes) by
// `replacement`; the result is cut to text_size - 1 characters. False (text
// unchanged) when the pattern is missing.
bool replace_first(char* text, int text_size, const char* pattern, const char* replacement);
// Replaces what lies between the first `start` and the next `end` after it by
// `replacement`, keeping both markers; cut to text_size - 1 characters. False
// (text unchanged) when either marker is missing.
bool replace_between(char* text, int text_size, const char* start, const char* end, const char* replacement);
// The text from `cursor` to the next newline (without it, cut to size - 1)
// into `dst`, moving `cursor` past the newline. Null when no newline is left,
// so a last line without one is not delivered.
char* next_line(char* dst, int size, const char*& cursor);
// With `venue` found as <venue name="venue">: the text after that start tag,
// cut at the first "</venue". Otherwise the text with every <venue ...
// </venue> stretch taken out (an unterminated one drops the rest). Always cut
// to size - 1 characters.
void extract_venue(const char* text, const char* venue, char* out, int size);
// unescape_xml_text() of a string.
void unescape_string(std::string& s);
// (escape_xml_high_bytes, the twin of escape_xml_text, is in
// support/xml_reader.h.)
