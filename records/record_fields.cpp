/*
 * Wraps the reader's and escaper's calls for the record code; the two read helpers change their
 * target only when the named element was read, and otherwise return false.
 */
#include "records/record_fields.h"

#include "support/base.h"
#include "support/xml_reader.h"

bool read_text_cut(XML_READER& xp, const char* name, char* dst, size_t size) {
  char value[XML_ITEM_SIZE];
  if (!xp.read_text(name, value)) return false;
  bounded_copy(dst, value, size);
  return true;
}

const char* escaped(const char* text, char* buf, int size) {
  escape_xml_text(text, buf, size);
  return buf;
}

bool read_int_flag(XML_READER& xp, const char* name, bool& flag) {
  int value;
  if (!xp.read_int(name, value)) return false;
  flag = value != 0;
  return true;
}
