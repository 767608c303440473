#include "support/xml_reader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "support/base.h"
#include "support/mfile_digest_net.h"

// --- TEXT_STREAM ---------------------------------------------------------------

void TEXT_STREAM::attach_buffer(char* buf, int size) {
  out_buf = buf;
  out_size = size;
  if (buf && size > 0) buf[0] = 0;
}

int TEXT_STREAM::get_char() {
  int c;
  if (file) {
    c = fgetc(file);
  } else if (!in_pos || *in_pos == 0) {
    return EOF;
  } else {
    c = static_cast<unsigned char>(*in_pos++);
  }
  if (c == '\n') line++;
  return c;
}

void TEXT_STREAM::unget_char(int c) {
  if (c == '\n') line--;
  if (file) {
    ungetc(c, file);
  } else if (in_pos && c != EOF) {
    in_pos--;
  }
}

char* TEXT_STREAM::get_line(char* buf, int size) {
  if (size <= 0) return nullptr;
  if (file) return fgets(buf, size, file);
  if (!in_pos) return nullptr;
  const char* newline = strchr(in_pos, '\n');
  if (!newline) return nullptr;
  size_t line_len = static_cast<size_t>(newline - in_pos) + 1;
  size_t kept = line_len < static_cast<size_t>(size - 1) ? line_len : static_cast<size_t>(size - 1);
  memcpy(buf, in_pos, kept);
  buf[kept] = 0;
  in_pos = newline + 1;
  return buf;
}

bool TEXT_STREAM::at_end() const { return !file || feof(file); }

int TEXT_STREAM::print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int result = 0;
  if (mfile) {
    result = mfile->vprintf(fmt, args);
  } else if (file) {
    result = vfprintf(file, fmt, args);
  } else if (out_buf && out_size > 0) {
    size_t used = strlen(out_buf);
    size_t space = used < static_cast<size_t>(out_size) ? static_cast<size_t>(out_size) - used : 0;
    result = vsnprintf(out_buf + used, space, fmt, args);
  }
  va_end(args);
  return result;
}

// --- Item scanning ---------------------------------------------------------------

namespace {

enum class Scan { END, OVERFLOW, TEXT, TAG, CDATA, COMMENT };

// Only ASCII white space counts: bytes of 128 and above belong to text.
bool is_blank(int c) { return c >= 0 && c < 128 && isspace(c); }

// A NUL ends the input as EOF does, in files and memory strings alike.
bool is_end(int c) { return c == EOF || c == 0; }

// Reads past the "-->" that closes a comment whose "<!--" was just read.
// Only the last three characters need to be kept to see the close.
Scan skip_comment(TEXT_STREAM& in) {
  char tail[3] = {0, 0, 0};
  for (;;) {
    int c = in.get_char();
    if (is_end(c)) return Scan::END;
    tail[0] = tail[1];
    tail[1] = tail[2];
    tail[2] = static_cast<char>(c);
    if (memcmp(tail, "-->", 3) == 0) return Scan::COMMENT;
  }
}

// Reads a CDATA section whose "<![CDATA[" was just read, storing its content
// from the start of `buf`. The room is what the buffer has left after the
// eight marker characters; a section that does not fit can never show its
// "]]>" and runs to the end of the input.
Scan read_cdata(TEXT_STREAM& in, char* buf, int size) {
  int room = size - 9;
  int len = 0;
  buf[0] = 0;
  for (;;) {
    int c = in.get_char();
    if (is_end(c)) return Scan::END;
    if (len >= room) continue;
    buf[len++] = static_cast<char>(c);
    buf[len] = 0;
    if (c == '>' && len >= 3 && memcmp(buf + len - 3, "]]>", 3) == 0) {
      buf[len - 3] = 0;
      strip_string(buf);
      return Scan::CDATA;
    }
  }
}

// Text up to the next "<" (pushed back), whose first character was read.
Scan scan_text(TEXT_STREAM& in, int first, char* buf, int size) {
  int len = 0;
  for (int c = first;; c = in.get_char()) {
    if (is_end(c)) return Scan::END;
    if (c == '<') {
      in.unget_char(c);
      buf[len] = 0;
      strip_string(buf);
      return Scan::TEXT;
    }
    if (len >= size - 1) return Scan::OVERFLOW;
    buf[len++] = static_cast<char>(c);
  }
}

// The body of a tag after its "<": the name into `buf`, the text after the
// name into `attrs` when given. Every "/" goes into the name, wherever it
// stands, which is how end tags ("/a") and self-closed tags ("a/") are told.
Scan scan_tag(TEXT_STREAM& in, char* buf, int size, char* attrs, int attrs_size) {
  int len = 0;
  int attrs_len = 0;
  bool past_name = false;
  for (int count = 0;; count++) {
    int c = in.get_char();
    if (is_end(c)) return Scan::END;
    if (c == '>') {
      buf[len] = 0;
      strip_string(buf);
      if (attrs) {
        attrs[attrs_len] = 0;
        strip_string(attrs);
      }
      return Scan::TAG;
    }
    bool to_name = c == '/' || (!past_name && !is_blank(c));
    if (to_name) {
      if (len >= size - 1) return Scan::OVERFLOW;
      buf[len++] = static_cast<char>(c);
    } else if (is_blank(c) && !past_name) {
      past_name = true;  // the blank ending the name is dropped
    } else if (attrs && attrs_len < attrs_size - 1) {
      attrs[attrs_len++] = static_cast<char>(c);
    }
    if (count == 2 && len == 3 && memcmp(buf, "!--", 3) == 0) return skip_comment(in);
    if (count == 7 && len == 8 && memcmp(buf, "![CDATA[", 8) == 0) return read_cdata(in, buf, size);
  }
}

// One item into `buf` (capacity `size`): text, a tag or CDATA; comments are
// skipped. Text or a tag cut off by the end of the input gives END.
Scan scan_item(TEXT_STREAM& in, char* buf, int size, char* attrs = nullptr, int attrs_size = 0) {
  if (size <= 0) return Scan::OVERFLOW;
  if (attrs_size <= 0) attrs = nullptr;
  if (attrs) attrs[0] = 0;
  for (;;) {
    int c;
    do {
      c = in.get_char();
    } while (is_blank(c));
    if (is_end(c)) return Scan::END;
    if (c != '<') return scan_text(in, c, buf, size);
    Scan result = scan_tag(in, buf, size, attrs, attrs_size);
    if (result != Scan::COMMENT) return result;
  }
}

bool is_end_tag_of(const char* tag, const char* name) { return tag[0] == '/' && strcmp(tag + 1, name) == 0; }

bool is_self_closed(const char* item, const char* name) {
  size_t n = strlen(name);
  return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

// Converters for the numeric readers: the whole (stripped) value must
// convert without a range error. Integers take a 0x or 0 prefix (base 0).
template <typename T, typename Strto>
bool convert_whole(const char* text, T& value, Strto strto) {
  char* end;
  errno = 0;
  value = strto(text, &end);
  return errno == 0 && *end == 0;
}

bool convert(const char* text, double& value) {
  return convert_whole(text, value, [](const char* t, char** e) { return strtod(t, e); });
}

bool convert(const char* text, unsigned long& value) {
  return convert_whole(text, value, [](const char* t, char** e) { return strtoul(t, e, 0); });
}

bool convert(const char* text, unsigned long long& value) {
  return convert_whole(text, value, [](const char* t, char** e) { return strtoull(t, e, 0); });
}

bool convert(const char* text, int& value) {
  long wide;
  // Where long is wider than int a value outside int would wrap silently;
  // treat it as the range error it is on the 32-bit target.
  if (!convert_whole(text, wide, [](const char* t, char** e) { return strtol(t, e, 0); }) || wide < INT_MIN ||
      wide > INT_MAX) {
    return false;
  }
  value = static_cast<int>(wide);
  return true;
}

}  // namespace

// --- XML_READER ----------------------------------------------------------------

XML_READER::XML_READER(TEXT_STREAM* s) : item_is_tag(false), stream(s) { item[0] = 0; }

bool XML_READER::next_item(char* attrs, int attrs_size) {
  Scan result = scan_item(*stream, item, XML_ITEM_SIZE, attrs, attrs_size);
  if (result == Scan::END || result == Scan::OVERFLOW) return true;
  item_is_tag = result == Scan::TAG;
  if (strlen(item) > XML_ITEM_MAX_LEN) item[XML_ITEM_MAX_LEN] = 0;
  return false;
}

bool XML_READER::item_is(const char* name) const { return strcmp(item, name) == 0; }

bool XML_READER::expect_document(const char* root) {
  char tag[XML_ELEMENT_BUF_SIZE];
  Scan result = scan_item(*stream, tag, sizeof tag);
  item_is_tag = result == Scan::TAG;
  if (!item_is_tag) return false;
  if (strstr(tag, "?xml")) {
    result = scan_item(*stream, tag, sizeof tag);
    item_is_tag = result == Scan::TAG;
    if (!item_is_tag) return false;
  }
  return strcmp(tag, root) == 0;
}

// After the start tag `name`: the element's value (text or CDATA) into
// `value` (XML_ELEMENT_BUF_SIZE bytes). VALUE_EMPTY for "<name></name>".
XML_READER::ValueScan XML_READER::scan_value(const char* name, char* value) {
  Scan result = scan_item(*stream, value, XML_ELEMENT_BUF_SIZE);
  if (result == Scan::END || result == Scan::OVERFLOW) return VALUE_FAILED;
  item_is_tag = result == Scan::TAG;
  if (item_is_tag) return is_end_tag_of(value, name) ? VALUE_EMPTY : VALUE_FAILED;
  return VALUE_FOUND;
}

bool XML_READER::scan_end_tag(const char* name) {
  char tag[XML_ELEMENT_BUF_SIZE];
  Scan result = scan_item(*stream, tag, sizeof tag);
  if (result == Scan::END || result == Scan::OVERFLOW) return false;
  item_is_tag = result == Scan::TAG;
  return item_is_tag && is_end_tag_of(tag, name);
}

template <typename T>
bool XML_READER::read_number(const char* name, T& value) {
  if (!item_is(name)) return false;
  char text[XML_ELEMENT_BUF_SIZE];
  ValueScan found = scan_value(name, text);
  if (found == VALUE_FAILED) return false;
  if (found == VALUE_EMPTY) {
    value = 0;
    return true;
  }
  T converted;
  if (!convert(text, converted) || !scan_end_tag(name)) return false;
  value = converted;
  return true;
}

bool XML_READER::read_int(const char* name, int& value) { return read_number(name, value); }
bool XML_READER::read_double(const char* name, double& value) { return read_number(name, value); }
bool XML_READER::read_ulong(const char* name, unsigned long& value) { return read_number(name, value); }
bool XML_READER::read_ulonglong(const char* name, unsigned long long& value) {
  return read_number(name, value);
}

bool XML_READER::read_bool(const char* name, bool& value) {
  if (is_self_closed(item, name)) {
    value = true;
    return true;
  }
  if (!item_is(name)) return false;
  char text[XML_ELEMENT_BUF_SIZE];
  if (scan_value(name, text) != VALUE_FOUND) return false;
  char* end;
  long number = strtol(text, &end, 0);
  if (*end != 0 || !scan_end_tag(name)) return false;
  value = number != 0;
  return true;
}

bool XML_READER::read_text_value(const char* name, char* buf, int size) {
  Scan result = scan_item(*stream, buf, size);
  if (result == Scan::END || result == Scan::OVERFLOW) return false;
  if (result == Scan::TAG) {
    if (!is_end_tag_of(buf, name)) return false;
    buf[0] = 0;
    return true;
  }
  if (!scan_end_tag(name)) return false;
  if (result == Scan::TEXT) unescape_xml_text(buf);
  return true;
}

bool XML_READER::read_text(const char* name, char* buf, int size) {
  if (size <= 0) return false;
  if (is_self_closed(item, name)) {
    buf[0] = 0;
    return true;
  }
  if (!item_is(name)) return false;
  return read_text_value(name, buf, size);
}

bool XML_READER::read_string(const char* name, std::string& s) {
  if (is_self_closed(item, name)) {
    s.clear();
    return true;
  }
  if (!item_is(name)) return false;
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[XML_STRING_MAX_SIZE]);
  if (!scratch) return false;
  if (!read_text_value(name, scratch.get(), XML_STRING_MAX_SIZE)) return false;
  s = scratch.get();
  return true;
}

// The open elements are kept on an explicit stack of names (separated by
// blanks, which no name holds) rather than by recursion, so a file of deeply
// nested tags cannot exhaust the call stack. An end tag closes only the
// innermost open element; stray end tags are ignored.
void XML_READER::skip_element(const char* tag, bool report, const char* where) {
  if (report) {
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n", time_string(wall_clock()), tag,
            where);
  }
  if (strchr(tag, '/')) return;
  std::string open(tag);
  char name[XML_ELEMENT_BUF_SIZE];
  while (!open.empty()) {
    int c = stream->get_char();
    if (is_end(c)) return;
    if (c != '<') continue;
    // A tag cut off (by a NUL in a file, or by being too long) is passed
    // over like a comment or CDATA section; a real end of input shows up at
    // the next read.
    if (scan_tag(*stream, name, sizeof name, nullptr, 0) != Scan::TAG) continue;
    size_t top = open.rfind(' ');
    top = top == std::string::npos ? 0 : top + 1;
    if (is_end_tag_of(name, open.c_str() + top)) {
      open.resize(top == 0 ? 0 : top - 1);
    } else if (!strchr(name, '/')) {
      open += ' ';
      open += name;
    }
  }
}

int XML_READER::read_raw_element(std::string& s) {
  size_t item_len = strlen(item);
  if (item_len > 0 && item[item_len - 1] == '/') {
    s = std::string("<") + item + ">";
    return 0;
  }
  if (strchr(item, '/')) return ERR_XML_PARSE;
  std::string marker = std::string("</") + item + ">";
  char raw[1024];
  size_t len = 0;
  while (len < sizeof raw - 1) {
    int c = stream->get_char();
    if (is_end(c)) return ERR_XML_PARSE;
    raw[len++] = static_cast<char>(c);
    if (len >= marker.size() && memcmp(raw + len - marker.size(), marker.data(), marker.size()) == 0) {
      raw[len - marker.size()] = 0;
      strip_string(raw);
      s = std::string("<") + item + ">" + raw + marker;
      return 0;
    }
  }
  return ERR_XML_PARSE;
}

// --- Entities ---------------------------------------------------------------------

namespace {

// The one encoder behind both escape functions. The output stops once it has
// passed out_size - 8 characters, which leaves room for any one piece in a
// buffer of 8 bytes or more; a piece that would not fit is never written, so
// smaller buffers are safe as well.
void escape_bytes(const char* text, char* out, int out_size, bool markup_too) {
  if (out_size <= 0) return;
  int len = 0;
  out[0] = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    char piece[8] = {static_cast<char>(*p), 0};
    if (*p >= 128) {
      snprintf(piece, sizeof piece, "&#%d;", *p);
    } else if (!markup_too) {
      // copied as it is
    } else if (*p == '<') {
      bounded_copy(piece, "&lt;", sizeof piece);
    } else if (*p == '&') {
      bounded_copy(piece, "&amp;", sizeof piece);
    } else if (*p == '\t' || *p == '\n' || *p == '\r') {
      snprintf(piece, sizeof piece, "&#%d;", *p);
    } else if (*p < 32) {
      continue;
    }
    int piece_len = static_cast<int>(strlen(piece));
    if (len + piece_len > out_size - 1) break;
    memcpy(out + len, piece, static_cast<size_t>(piece_len) + 1);
    len += piece_len;
    if (len > out_size - 8) break;
  }
}

}  // namespace

void escape_xml_text(const char* text, char* out, int out_size) { escape_bytes(text, out, out_size, true); }

void escape_xml_high_bytes(const char* text, char* out, int out_size) {
  escape_bytes(text, out, out_size, false);
}

namespace {

struct NamedEntity {
  const char* text;
  char value;
};

const NamedEntity kNamedEntities[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
};

}  // namespace

void unescape_xml_text(char* text) {
  char* out = text;
  const char* in = text;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool decoded = false;
    for (const NamedEntity& entity : kNamedEntities) {
      size_t n = strlen(entity.text);
      if (strncmp(in, entity.text, n) == 0) {
        *out++ = entity.value;
        in += n;
        decoded = true;
        break;
      }
    }
    if (!decoded && in[1] == '#' && isdigit(static_cast<unsigned char>(in[2]))) {
      // A reference without its ";" ends at its digits: the text after them
      // is kept, not swallowed up to some later ";".
      char* end;
      unsigned long code = strtoul(in + 2, &end, 10);
      *out++ = static_cast<char>(static_cast<unsigned char>(code));
      in = *end == ';' ? end + 1 : end;
      decoded = true;
    }
    if (!decoded) *out++ = *in++;
  }
  *out = 0;
}
