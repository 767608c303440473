// Drives the XML item scanner and its typed element readers over arbitrary
// bytes, as a malformed or hostile job description, init data or checkpoint
// file would reach them. The input is read both as a memory string and as a
// FILE (which sees NUL bytes too); the entity encoder and decoder are checked
// on every item.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/xml_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Encoding an item and decoding it again gives the item back, without the
// control bytes the encoder drops, whenever the output had room.
void check_entities(const char* text) {
  std::string expected;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 32 || c == '\t' || c == '\n' || c == '\r') expected += *p;
  }
  std::vector<char> encoded(strlen(text) * 6 + 16);
  escape_xml_text(text, encoded.data(), static_cast<int>(encoded.size()));
  unescape_xml_text(encoded.data());
  check(expected == encoded.data());
  char small[12];
  escape_xml_text(text, small, sizeof small);
  check(strlen(small) < sizeof small);
}

// One typed reader, chosen by `action`, on the current item.
void offer_item(XML_READER& xml, unsigned action) {
  const std::string name = xml.item;
  int i;
  double d;
  unsigned long ul;
  unsigned long long ull;
  bool b;
  char text[64];
  std::string s;
  switch (action % 10) {
    case 0: xml.read_int(name.c_str(), i); break;
    case 1: xml.read_double(name.c_str(), d); break;
    case 2: xml.read_ulong(name.c_str(), ul); break;
    case 3: xml.read_ulonglong(name.c_str(), ull); break;
    case 4: xml.read_bool(name.c_str(), b); break;
    case 5:
      if (xml.read_text(name.c_str(), text)) check(strlen(text) < sizeof text);
      break;
    case 6: xml.read_string(name.c_str(), s); break;
    case 7: xml.skip_element(name.c_str(), false, "fuzz"); break;
    case 8: (void)xml.read_raw_element(s); break;
    default: xml.expect_document(name.c_str()); break;
  }
}

void drive(TEXT_STREAM& stream, unsigned seed) {
  XML_READER xml(&stream);
  char attrs[32];
  for (unsigned n = 0; n < 2000; n++) {
    if (xml.next_item(n % 3 == 0 ? attrs : nullptr, sizeof attrs)) return;
    check(strlen(xml.item) <= XML_ITEM_MAX_LEN);
    check_entities(xml.item);
    if (xml.item_is_tag) offer_item(xml, seed + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned seed = size > 0 ? data[0] : 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  TEXT_STREAM memory;
  memory.attach_string(text.c_str());
  drive(memory, seed);

  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<char*>(text.data()), size, "r");
  if (!f) return 0;
  TEXT_STREAM file;
  file.attach_file(f);
  drive(file, seed + 1);
  fclose(f);
  return 0;
}
