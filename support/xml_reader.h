// The pull reader behind every XML file and message guestkeeper reads, the
// text stream it reads from (and that record writers print to), and the XML
// character-entity encoder and decoder.
//
// XML_READER is not a validating or tree-building parser. A caller loops over
// next_item(), compares tag names with item_is(), offers each start tag to
// the typed element readers (read_int, read_text, ...), each of which
// consumes a whole "<name>value</name>" element, and hands anything it does
// not know to skip_element(). The usual shape:
//
//   TEXT_STREAM stream;
//   stream.attach_file(f);
//   XML_READER xml(&stream);
//   if (!xml.expect_document("vbox_checkpoint")) return ERR_XML_PARSE;
//   while (!xml.next_item()) {
//     if (!xml.item_is_tag) continue;                 // stray text
//     if (xml.item_is("/vbox_checkpoint")) return 0;  // root closed: done
//     if (xml.read_double("elapsed_time", elapsed)) continue;
//     ...
//     xml.skip_element(xml.item, true, "VBOX_CHECKPOINT::parse");
//   }
//   return ERR_XML_PARSE;                             // truncated file
//
// The reader reports nothing itself (except skip_element's optional
// message): every operation answers yes or no and the record parser decides,
// usually returning ERR_XML_PARSE (-112) for a malformed or truncated file.
//
// Ownership and threads: a TEXT_STREAM and its XML_READER live on the
// caller's stack for one parse and own nothing (neither the FILE, nor the
// memory string, nor the output buffer). Parses in different threads do not
// interfere; one stream and reader must not be shared between threads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

struct MFILE;  // the growable memory file, support/mfile_digest_net.h

// Limits callers rely on.
enum : int {
  XML_ITEM_SIZE = 4096,  // capacity of XML_READER::item while scanning
  XML_ITEM_MAX_LEN = 246,  // a longer item is cut to this after next_item
  XML_ELEMENT_BUF_SIZE = 256,  // values and end tags checked by typed readers
  XML_STRING_MAX_SIZE = 262144  // read_string's scratch buffer: 262143 chars
};

// A thin source/sink for text. Input comes from `file` when it is set, else
// from the memory string at `in_pos`. Output goes to `mfile` when set, else to
// `file` when set, else is appended to the caller's buffer `out_buf`.
struct TEXT_STREAM {
  MFILE* mfile = nullptr;  // output target, not owned
  char* out_buf = nullptr;  // caller's output buffer, not owned
  int out_size = 0;  // capacity of out_buf, terminating NUL included
  const char* in_pos = nullptr;  // next character of the memory string
  FILE* file = nullptr;  // input and output; never opened or closed here
  // The line of the next character get_char() reads (1 at the start), so
  // that a reader can say where in its file a fault stands.
  int line = 1;

  void attach_file(FILE* f) { file = f; }
  void attach_mfile(MFILE* m) { mfile = m; }
  void attach_string(const char* text) { in_pos = text; }
  // Makes `buf` (of `size` bytes) the empty output buffer.
  void attach_buffer(char* buf, int size);

  // The next character as an unsigned char value, or EOF. A memory string
  // answers EOF at its terminating NUL and stays there.
  int get_char();
  // Pushes back the character just read by get_char().
  void unget_char(int c);
  // From a FILE, exactly fgets(). From a memory string: the text up to and
  // including the next newline, cut to size - 1 characters (the position
  // still moves past the newline); null when no newline is left, so a last
  // line without one is never delivered.
  char* get_line(char* buf, int size);
  // True when no FILE is attached (memory strings always answer true) or the
  // FILE is at its end.
  bool at_end() const;
  // Formatted output to the current target. Into the buffer it is cut to the
  // space left and never overruns. Returns the result of the underlying call
  // (MFILE::vprintf, vfprintf or vsnprintf); 0 when there is no target.
  int print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// One parse's reader over a TEXT_STREAM (not owned).
struct XML_READER {
  // The current item: a tag name without its brackets (an end tag keeps its
  // leading "/", a self-closed tag ends in "/", and any "/" inside the tag's
  // attributes lands in the name too), or text, or CDATA content; stripped
  // of white space at both ends.
  char item[XML_ITEM_SIZE];
  bool item_is_tag;
  TEXT_STREAM* stream;

  explicit XML_READER(TEXT_STREAM* s);

  // Reads the next item, skipping comments. Returns true at the end of the
  // input or for an item that does not fit (the caller stops); false when
  // `item` and `item_is_tag` describe the next item. An item longer than
  // XML_ITEM_MAX_LEN characters is cut to that length. When `attrs` is given
  // it receives the tag's text after its name, cut to attrs_size - 1.
  bool next_item(char* attrs = nullptr, int attrs_size = 0);

  // `item` equals `name` exactly.
  bool item_is(const char* name) const;

  // Reads the first tag (skipping comments and an "<?xml ...?>" declaration)
  // and answers whether it is `root`. Sets item_is_tag; `item` is unchanged.
  bool expect_document(const char* root);

  // Typed element readers. Each answers true when the current item is the
  // start tag `name` and the whole element "<name>value</name>" was consumed
  // and converted; the output is written only then. A different current item
  // gives false and reads nothing. Once the name matched, a failure has
  // already consumed part of the element; the caller simply goes on.
  // Numbers: blanks around the value are ignored, the whole value must
  // convert, a range error fails, integers take a 0x (hex) or 0 (octal)
  // prefix, "<name></name>" gives 0 and "<name/>" fails. A value or end tag of
  // more than 255 characters fails.
  bool read_int(const char* name, int& value);
  bool read_double(const char* name, double& value);
  bool read_ulong(const char* name, unsigned long& value);
  bool read_ulonglong(const char* name, unsigned long long& value);
  // "<name/>" is true; "<name>N</name>" is N != 0; "<name></name>" fails.
  bool read_bool(const char* name, bool& value);
  // Element text into `buf` (of `size` bytes) with entities decoded (CDATA
  // content is kept as it is); "<name/>" and "<name></name>" give "". A value
  // that does not fit in size - 1 characters fails instead of being cut. On
  // false `buf` may hold part of what was read.
  bool read_text(const char* name, char* buf, int size);
  template <size_t N>
  bool read_text(const char* name, char (&buf)[N]) {
    return read_text(name, buf, static_cast<int>(N));
  }
  // The same into a string, of at most XML_STRING_MAX_SIZE - 1 characters.
  // Fails when the scratch buffer cannot be allocated.
  bool read_string(const char* name, std::string& s);

  // Consumes everything up to the end tag that closes `tag` (usually `item`),
  // following nested elements, also of the same name; returns at once for an
  // end tag or a self-closed tag. With `report` it first writes
  // "<time>: Unrecognized XML tag '<tag>' in <where>; skipping" to stderr.
  void skip_element(const char* tag, bool report, const char* where);

  // Copies the current element, markup included, into `s` ("<name/>" as is;
  // otherwise "<name>", the stripped raw text up to the first "</name>", and
  // that end tag). Returns 0, or ERR_XML_PARSE for an end tag as the current
  // item, a missing end tag, or more than 1023 characters before it.
  [[nodiscard]] int read_raw_element(std::string& s);

 private:
  enum ValueScan { VALUE_FAILED, VALUE_EMPTY, VALUE_FOUND };
  ValueScan scan_value(const char* name, char* value);
  bool scan_end_tag(const char* name);
  bool read_text_value(const char* name, char* buf, int size);
  template <typename T>
  bool read_number(const char* name, T& value);
};

// Encodes `text` for an XML element into `out` (of `out_size` bytes, always
// terminated): "<" and "&" as entities, tab, newline, carriage return and
// bytes of 128 and above as "&#N;", other control bytes dropped. Encoding
// stops once the output passes out_size - 8 characters.
void escape_xml_text(const char* text, char* out, int out_size);

// The same rule and margin, but only bytes of 128 and above are encoded;
// every other byte is copied, control characters included.
void escape_xml_high_bytes(const char* text, char* out, int out_size);

// Decodes, in place, &lt; &gt; &quot; &apos; &amp; and decimal references
// "&#N;" (also without the ";"), stored as one byte; any other "&" is kept.
void unescape_xml_text(char* text);
