/*
 * Checks the XML item reader, the text stream it reads from and the coding of entities, largely
 * with tables of inputs and expected outcomes. Source puts the same bytes behind a memory string
 * or a temporary file, and the parameterised tests run through both. The reader works on a current
 * item: next_item loads it, and the typed readers, skip_element and read_raw_element then act on
 * the element it starts. read_first wraps that order for one element and puts a marker behind it,
 * which shows whether a reader stopped too early or went too far. The remaining tests use the
 * stream and the escaping functions directly.
 */
#include "support/xml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/base.h"
#include "support/mfile_digest_net.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

enum class Mode { MEMORY, FILE_STREAM };

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Mode& c, std::ostream* os) { *os << (c == Mode::MEMORY ? "memory" : "file"); }

// A TEXT_STREAM over `text`, either as a memory string or as a real FILE
// (tmpfile) holding the same bytes, so every table runs through both input
// paths of the stream.
class Source {
 public:
  // The text is copied into the object because callers pass temporaries, while the stream is given
  // a pointer to the characters.
  Source(const std::string& text, Mode mode) : text_(text) {
    if (mode == Mode::FILE_STREAM) {
      file_ = tmpfile();
      // Written by length, so NUL bytes reach the file. The rewind then goes back to the start and
      // makes the change from writing to reading legal.
      fwrite(text_.data(), 1, text_.size(), file_);
      rewind(file_);
      stream.attach_file(file_);
    } else {
      // No length is passed along, so an input with a NUL inside has to use the file mode to be
      // seen whole.
      stream.attach_string(text_.c_str());
    }
  }
  ~Source() {
    if (file_) fclose(file_);
  }
  // A copy would hold the same FILE pointer and close it a second time.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  TEXT_STREAM stream;

 private:
  std::string text_;
  FILE* file_ = nullptr;
};

// Every item of the input as "<tag>" or "text", then "END" when next_item
// reports the end (or an item that does not fit).
std::vector<std::string> items_of(const std::string& text, Mode mode) {
  Source source(text, mode);
  XML_READER xml(&source.stream);
  std::vector<std::string> items;
  // The limit stops a reader that would deliver items without end; the list then lacks its "END"
  // and the comparison fails.
  for (int i = 0; i < 100; i++) {
    // next_item returns true when there is no further item, the reverse of what one might expect;
    // the other tests therefore assert that it is false.
    if (xml.next_item()) {
      items.push_back("END");
      break;
    }
    // The reader stores a tag without its brackets, so they are put back here to tell a tag from a
    // text with the same characters.
    items.push_back(xml.item_is_tag ? "<" + std::string(xml.item) + ">" : std::string(xml.item));
  }
  return items;
}

// Each test of this suite runs once for each of the two modes and gets the mode from GetParam.
class XmlReaderModes : public ::testing::TestWithParam<Mode> {};
INSTANTIATE_TEST_SUITE_P(BothInputs, XmlReaderModes, ::testing::Values(Mode::MEMORY, Mode::FILE_STREAM),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::MEMORY ? "Memory" : "File";
                         });

// The description is what a failure prints, as some of the inputs run to thousands of characters.
struct ItemCase {
  const char* what;
  std::string input;
  std::vector<std::string> items;
};

TEST_P(XmlReaderModes, ItemSequences) {
  // Holds several near misses of the comment's end, then 300 dashes directly before the real one,
  // so a scan that starts afresh after a failed match could run past it.
  const std::string long_comment =
      "<!--" + std::string(5000, 'c') + " -- - > ->" + std::string(300, '-') + "-->";
  // An item counts once its end has been seen, so text or a tag cut off by the end of input is
  // discarded. Text of up to 4095 characters is accepted but shortened to 246 in the item, while
  // one more character ends the items altogether. A slash inside an attribute ends up at the end
  // of the tag name.
  const ItemCase cases[] = {
      {"element", "<a>hello</a>", {"<a>", "hello", "</a>", "END"}},
      {"blanks stripped", "  <a>\n\t two words \r\n</a>  ", {"<a>", "two words", "</a>", "END"}},
      {"self-closed", "<a/><b />", {"<a/>", "<b/>", "END"}},
      {"attributes dropped", "<tag x=\"1\" y='2'>", {"<tag>", "END"}},
      {"slash in attribute lands in name", "<tag x=\"a/b\">", {"<tag/>", "END"}},
      {"self-closed with attribute", "<a x=\"1\"/>", {"<a/>", "END"}},
      {"comments invisible", "<!-- c --><a><!-- x -- y -->b<!---->\n</a>", {"<a>", "b", "</a>", "END"}},
      {"comment ends at first close", "<!-- a --> b --><x/>", {"b -->", "<x/>", "END"}},
      {"long comment", "<a>" + long_comment + "</a>", {"<a>", "</a>", "END"}},
      {"comment left open", "<a><!-- never closed", {"<a>", "END"}},
      {"cdata", "<t><![CDATA[ a<b>&amp; ]]></t>", {"<t>", "a<b>&amp;", "</t>", "END"}},
      {"cdata with brackets", "<t><![CDATA[x]]y]>z]]></t>", {"<t>", "x]]y]>z", "</t>", "END"}},
      {"cdata left open", "<t><![CDATA[ abc ]]", {"<t>", "END"}},
      {"text at end discarded", "<a>tail text", {"<a>", "END"}},
      {"tag at end discarded", "<a>x</a", {"<a>", "x", "END"}},
      {"entities kept by next_item", "<a>x &amp; y</a>", {"<a>", "x &amp; y", "</a>", "END"}},
      {"high bytes are not blanks", "<a>\xa0x\xa0</a>", {"<a>", "\xa0x\xa0", "</a>", "END"}},
      {"text of 300 cut to 246",
       "<a>" + std::string(300, 'x') + "</a>",
       {"<a>", std::string(246, 'x'), "</a>", "END"}},
      {"text of 4095 fits then is cut",
       "<a>" + std::string(4095, 'y') + "</a>",
       {"<a>", std::string(246, 'y'), "</a>", "END"}},
      {"text of 4096 overflows", "<a>" + std::string(4096, 'z') + "</a>", {"<a>", "END"}},
      {"text of 5000 overflows", "<a>" + std::string(5000, 'z') + "</a>", {"<a>", "END"}},
      {"tag name of 5000 overflows", "<" + std::string(5000, 'n') + ">", {"END"}},
      {"empty input", "", {"END"}},
  };
  for (const ItemCase& c : cases) {
    EXPECT_THAT(items_of(c.input, GetParam()), ElementsAreArray(c.items)) << c.what;
  }
}

// The strings need an explicit length, since a plain literal would stop at its first NUL, and the
// file mode, as the memory mode takes a C string.
TEST(XmlReader, NulInFileInput) {
  // A NUL ends the item scan as the end of the file does...
  EXPECT_THAT(items_of(std::string("<a>x\0<b>", 8), Mode::FILE_STREAM), ElementsAreArray({"<a>", "END"}));
  // ...and inside a skipped element it only spoils the tag it stands in.
  Source source(std::string("<a><b\0c></a><after/>", 21), Mode::FILE_STREAM);
  XML_READER xml(&source.stream);
  ASSERT_FALSE(xml.next_item());
  xml.skip_element(xml.item, false, "test");
  ASSERT_FALSE(xml.next_item());
  EXPECT_STREQ(xml.item, "after/");
}

TEST(XmlReader, AttributesWhenAsked) {
  Source source("<venue name=\"home\"  x='1'>text<b>", Mode::MEMORY);
  XML_READER xml(&source.stream);
  char attrs[64];
  ASSERT_FALSE(xml.next_item(attrs, sizeof attrs));
  EXPECT_STREQ(xml.item, "venue");
  // The text between the name and the closing bracket comes back as written, with its quotes and
  // inner blanks; just the blank after the name is gone.
  EXPECT_STREQ(attrs, "name=\"home\"  x='1'");
  ASSERT_FALSE(xml.next_item(attrs, sizeof attrs));
  EXPECT_STREQ(attrs, "");  // a text item has none
  char small[5];
  ASSERT_FALSE(xml.next_item(small, sizeof small));
  EXPECT_STREQ(xml.item, "b");

  Source cut("<venue name=\"home\">", Mode::MEMORY);
  XML_READER xml2(&cut.stream);
  ASSERT_FALSE(xml2.next_item(small, sizeof small));
  EXPECT_STREQ(xml2.item, "venue");
  // Five bytes hold four characters and the terminator. The tag itself is read in full, so the
  // caller learns of the cut only from the text.
  EXPECT_STREQ(small, "name");  // cut, not a failure
}

// An XML declaration and comments may come before the root, but text or another element may not,
// and the root tag must be complete. Since a slash in an attribute alters the item name, the
// declaration with "a/b" has to be recognised all the same.
TEST_P(XmlReaderModes, ExpectDocument) {
  struct Case {
    const char* input;
    bool ok;
  } cases[] = {
      {"<root><x/></root>", true},
      {"<?xml version=\"1.0\"?>\n<root>", true},
      {"<?xml version=\"1.0\" encoding=\"a/b\"?><root>", true},
      {"<!-- first -->\n<?xml version=\"1.0\"?><!-- second --><root>", true},
      {"<other>", false},
      {"<?xml version=\"1.0\"?><other>", false},
      {"text<root>", false},
      {"<?xml version=\"1.0\"?>text<root>", false},
      {"", false},
      {"<root", false},
  };
  for (const Case& c : cases) {
    Source source(c.input, GetParam());
    XML_READER xml(&source.stream);
    EXPECT_EQ(xml.expect_document("root"), c.ok) << c.input;
  }
  Source source("<?xml version=\"1.0\"?><root><x/></root>", GetParam());
  XML_READER xml(&source.stream);
  ASSERT_TRUE(xml.expect_document("root"));
  // After success the root tag is the current item, so the next call to next_item yields its first
  // child.
  EXPECT_TRUE(xml.item_is_tag);
  ASSERT_FALSE(xml.next_item());
  EXPECT_TRUE(xml.item_is("x/"));
}

// Runs one typed reader on the first element of `xml_text`, followed by a
// marker element; reports whether the reader succeeded and, if so, whether
// it left the stream right after the element.
template <typename Read>
bool read_first(const std::string& xml_text, Read read, bool* at_marker = nullptr) {
  // The marker follows the element directly, so whatever the reader leaves unread, or takes beyond
  // its end tag, makes the check below fail.
  Source source(xml_text + "<marker/>", Mode::FILE_STREAM);
  XML_READER xml(&source.stream);
  // Without a first item at_marker is not written, so callers must set it beforehand.
  if (xml.next_item()) return false;
  bool ok = read(xml);
  if (at_marker) *at_marker = !xml.next_item() && xml.item_is("marker/");
  return ok;
}

// A double holds each int exactly, which lets the integer table use this type too. The largest
// unsigned 64-bit values would be rounded, so they are tested apart from the table.
struct NumberCase {
  std::string xml;
  bool ok;
  double value;
};

// Blanks, comments and CDATA around the number are accepted, but trailing characters, child
// elements and a wrong or missing end tag are not. An empty element reads as 0 while a self-closed
// one fails. The contents may have at most 255 characters: 252 zeros and "1.5" just fit.
TEST(XmlReader, ReadDouble) {
  const NumberCase cases[] = {
      {"<n>  12.5  </n>", true, 12.5},
      {"<n>-3e2</n>", true, -300},
      {"<n></n>", true, 0},
      {"<n><![CDATA[ 3.5 ]]></n>", true, 3.5},
      {"<n><!-- c -->7<!-- d --></n>", true, 7},
      {"<n>" + std::string(252, '0') + "1.5</n>", true, 1.5},  // 255 characters
      {"<n>" + std::string(253, '0') + "1.5</n>", false, 0},  // 256 characters
      {"<n>12.5x</n>", false, 0},
      {"<n>1e999</n>", false, 0},
      {"<n>1 2</n>", false, 0},
      {"<n/>", false, 0},
      {"<n>1.0</m>", false, 0},
      {"<n>1.0<x/></n>", false, 0},
      {"<n><x/></n>", false, 0},
      {"<n>1.0", false, 0},
      {"<n>1.0</n", false, 0},
  };
  for (const NumberCase& c : cases) {
    double value = -1;
    bool at_marker = false;
    EXPECT_EQ(read_first(
                  c.xml, [&](XML_READER& x) { return x.read_double("n", value); }, &at_marker),
              c.ok)
        << c.xml;
    EXPECT_EQ(value, c.ok ? c.value : -1) << c.xml;  // written only on success
    // The position is checked after success only; a failed read makes no promise about where the
    // stream stands.
    EXPECT_TRUE(!c.ok || at_marker) << c.xml;
  }
}

// The base follows the prefix, so 010 is 8. The value 5000000000 fits a 64-bit long, so the reader
// has to check the range of int itself and cannot rely on the conversion to report an overflow.
TEST(XmlReader, ReadIntegers) {
  const NumberCase int_cases[] = {
      {"<n>0x10</n>", true, 16},
      {"<n>010</n>", true, 8},
      {"<n> -161 </n>", true, -161},
      {"<n>2147483647</n>", true, INT_MAX},
      {"<n>-2147483648</n>", true, INT_MIN},
      {"<n>2147483648</n>", false, 0},
      {"<n>5000000000</n>", false, 0},
      {"<n>12abc</n>", false, 0},
      {"<n>1.5</n>", false, 0},
      {"<n></n>", true, 0},
      {"<n/>", false, 0},
  };
  for (const NumberCase& c : int_cases) {
    int value = -1;
    EXPECT_EQ(read_first(c.xml, [&](XML_READER& x) { return x.read_int("n", value); }), c.ok) << c.xml;
    EXPECT_EQ(value, c.ok ? static_cast<int>(c.value) : -1) << c.xml;
  }

  unsigned long ul = 1;
  // This value is the largest that a 32-bit unsigned long can hold, so the row passes whatever the
  // width of the type.
  EXPECT_TRUE(read_first("<n>0xffffffff</n>", [&](XML_READER& x) { return x.read_ulong("n", ul); }));
  EXPECT_EQ(ul, 0xffffffffUL);
  EXPECT_FALSE(
      read_first("<n>99999999999999999999</n>", [&](XML_READER& x) { return x.read_ulong("n", ul); }));

  unsigned long long ull = 1;
  EXPECT_TRUE(
      read_first("<n>18446744073709551615</n>", [&](XML_READER& x) { return x.read_ulonglong("n", ull); }));
  EXPECT_EQ(ull, 18446744073709551615ULL);
  EXPECT_FALSE(
      read_first("<n>18446744073709551616</n>", [&](XML_READER& x) { return x.read_ulonglong("n", ull); }));
  // One more than the largest value is refused, and the result of the earlier successful read is
  // still in place.
  EXPECT_EQ(ull, 18446744073709551615ULL);
}

// The empty forms are the reverse of the number readers: a self-closed tag is true, while a start
// tag and end tag with nothing between them fail.
TEST(XmlReader, ReadBool) {
  struct Case {
    const char* xml;
    bool ok;
    bool value;
  } cases[] = {
      {"<b/>", true, true},         {"<b>1</b>", true, true},    {"<b> 7 </b>", true, true},
      {"<b>0</b>", true, false},    {"<b>0x0</b>", true, false}, {"<b></b>", false, false},
      {"<b>yes</b>", false, false}, {"<b>1</c>", false, false},  {"<b>1", false, false},
  };
  for (const Case& c : cases) {
    // Both starting values are tried, so a value that happens to be right already cannot hide a
    // missing or an unwanted store.
    for (bool start : {false, true}) {
      bool value = start;
      bool at_marker = false;
      EXPECT_EQ(read_first(
                    c.xml, [&](XML_READER& x) { return x.read_bool("b", value); }, &at_marker),
                c.ok)
          << c.xml;
      EXPECT_EQ(value, c.ok ? c.value : start) << c.xml;  // written only on success
      EXPECT_TRUE(!c.ok || at_marker) << c.xml;
    }
  }
}

TEST(XmlReader, ReadersLeaveOtherTagsAlone) {
  Source source("<other>5</other>", Mode::MEMORY);
  XML_READER xml(&source.stream);
  ASSERT_FALSE(xml.next_item());
  int n = -1;
  double d = -1;
  bool b = false;
  char text[16] = "keep";
  std::string s = "keep";
  // The names include prefixes of the tag and one with an extra slash, so just a whole match may
  // count. The chain goes on while each reader returns false, so in a passing run all five are
  // called.
  EXPECT_FALSE(xml.read_int("n", n) || xml.read_double("oth", d) || xml.read_bool("othe", b) ||
               xml.read_text("other/", text) || xml.read_string("n", s));
  EXPECT_EQ(n, -1);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(s, "keep");
  ASSERT_FALSE(xml.next_item());  // nothing was consumed
  EXPECT_STREQ(xml.item, "5");
}

// The size counts the terminator, so "abc" fits in 4 bytes and "abcd" fails. Entities are decoded
// in ordinary text but kept as they are inside CDATA. A child element makes the read fail, even
// when text comes before it.
TEST(XmlReader, ReadText) {
  struct Case {
    std::string xml;
    int size;
    bool ok;
    std::string value;
  } cases[] = {
      {"<t> x &amp; y &lt;z&gt; </t>", 64, true, "x & y <z>"},
      {"<t/>", 64, true, ""},
      {"<t></t>", 64, true, ""},
      {"<t><![CDATA[ a<b>&amp; ]]></t>", 64, true, "a<b>&amp;"},
      {"<t><!-- note -->value</t>", 64, true, "value"},
      {"<t>abc</t>", 4, true, "abc"},
      {"<t>abcd</t>", 4, false, ""},  // too long: fails, never cut
      {"<t>" + std::string(1000, 'v') + "</t>", 1001, true, std::string(1000, 'v')},
      {"<t>a<b>c</b></t>", 64, false, ""},
      {"<t><b/></t>", 64, false, ""},
      {"<t>abc</u>", 64, false, ""},
      {"<t>abc", 64, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(static_cast<size_t>(c.size), 'q');
    bool at_marker = false;
    EXPECT_EQ(read_first(
                  c.xml, [&](XML_READER& x) { return x.read_text("t", buf.data(), c.size); }, &at_marker),
              c.ok)
        << c.xml;
    // Nothing is asserted about the buffer after a failure, so callers should not use its contents
    // then.
    if (c.ok) {
      EXPECT_EQ(std::string(buf.data()), c.value) << c.xml;
      EXPECT_TRUE(at_marker) << c.xml;
    }
  }
}

// The limit counts a terminator: XML_STRING_MAX_SIZE - 1 characters are accepted, and one more
// fails and leaves the caller's string untouched. The messages print the length of the input
// instead of its text.
TEST(XmlReader, ReadStringLimit) {
  struct Case {
    std::string xml;
    bool ok;
    std::string value;
  } cases[] = {
      {"<s>a &amp; b</s>", true, "a & b"},
      {"<s/>", true, ""},
      {"<s></s>", true, ""},
      {"<s>" + std::string(XML_STRING_MAX_SIZE - 1, 'x') + "</s>", true,
       std::string(XML_STRING_MAX_SIZE - 1, 'x')},
      {"<s>" + std::string(XML_STRING_MAX_SIZE, 'x') + "</s>", false, ""},
  };
  for (const Case& c : cases) {
    std::string s = "old";
    EXPECT_EQ(read_first(c.xml, [&](XML_READER& x) { return x.read_string("s", s); }), c.ok) << c.xml.size();
    EXPECT_EQ(s, c.ok ? c.value : "old") << c.xml.size();
  }
}

TEST_P(XmlReaderModes, SkipElement) {
  std::string nested;
  // With 100000 levels, a skip that called itself for each level would risk running out of stack.
  for (int i = 0; i < 100000; i++) nested += "<a>";
  for (int i = 0; i < 100000; i++) nested += "</a>";
  // An inner element of the same name must not end the skip with its own end tag, and end tags of
  // other names are passed over even when nothing opened them. Tags inside comments and CDATA do
  // not count. If the end tag is missing, the skip uses up the input.
  const ItemCase cases[] = {
      {"nested same name", "<a><a></a><b/></a><after/>", {"<after/>", "END"}},
      {"stray end tags ignored", "<a></b><c>x</c></c></a><after/>", {"<after/>", "END"}},
      {"comment hides tags", "<a><!-- </a> --></a><after/>", {"<after/>", "END"}},
      {"cdata hides tags", "<a><![CDATA[</a>]]></a><after/>", {"<after/>", "END"}},
      {"attributes and text", "<a x=\"1\">text <b y=\"2\">z</b> more</a><after/>", {"<after/>", "END"}},
      {"over-long tag passed over", "<a><" + std::string(300, 'n') + "></a><after/>", {"<after/>", "END"}},
      {"self-closed returns at once", "<a/><after/>", {"<after/>", "END"}},
      {"deep nesting", nested + "<after/>", {"<after/>", "END"}},
      {"unterminated", "<a><b></b>", {"END"}},
  };
  for (const ItemCase& c : cases) {
    Source source(c.input, GetParam());
    XML_READER xml(&source.stream);
    ASSERT_FALSE(xml.next_item()) << c.what;
    xml.skip_element(xml.item, false, "test");
    std::vector<std::string> rest;
    // The bound keeps a broken reader from looping here without end; the lists expected have two
    // items at most.
    while (rest.size() < 10) {
      if (xml.next_item()) {
        rest.push_back("END");
        break;
      }
      rest.push_back("<" + std::string(xml.item) + ">");
    }
    EXPECT_THAT(rest, ElementsAreArray(c.items)) << c.what;
  }
}

TEST(XmlReader, SkipElementReports) {
  Source source("<odd>1</odd>", Mode::MEMORY);
  XML_READER xml(&source.stream);
  ASSERT_FALSE(xml.next_item());
  ::testing::internal::CaptureStderr();
  xml.skip_element(xml.item, true, "parse_init_data_file");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(": Unrecognized XML tag '<odd>' in parse_init_data_file; skipping\n"));
  // The pattern has to match the whole message: first a day, month and year, then the time, and
  // the trailing part takes in the rest.
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:]{8}: .*"));

  ::testing::internal::CaptureStderr();
  // The input is used up by now, so this call meets the end at once; with reporting off it must
  // write nothing.
  xml.skip_element("quiet", false, "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The element is rebuilt with its tags but without its attributes, and blanks are stripped at both
// ends of the contents while those between children stay. The limit covers contents and end tag
// together: 1019 + 4 = 1023 characters pass, and 1024 fail. An end tag as the current item is
// refused.
TEST(XmlReader, ReadRawElement) {
  struct Case {
    std::string xml;
    int result;
    std::string raw;
  } cases[] = {
      {"<p>\n  <a>1</a>\n  <b/>\n</p>", 0, "<p><a>1</a>\n  <b/></p>"},
      {"<p>  x  </p>", 0, "<p>x</p>"},
      {"<p/>", 0, "<p/>"},
      {"<p x=\"1\"/>", 0, "<p/>"},
      {"</p>", ERR_XML_PARSE, ""},
      {"<p>never closed", ERR_XML_PARSE, ""},
      {"<p>" + std::string(1019, 'x') + "</p>", 0, "<p>" + std::string(1019, 'x') + "</p>"},  // 1023 read
      {"<p>" + std::string(1020, 'x') + "</p>", ERR_XML_PARSE, ""},
  };
  for (const Case& c : cases) {
    std::string raw = "unset";
    // Starts as 1 so that a row whose reader was not reached cannot pass for a success.
    int result = 1;
    read_first(c.xml, [&](XML_READER& x) {
      result = x.read_raw_element(raw);
      return true;
    });
    EXPECT_EQ(result, c.result) << c.xml;
    if (c.result == 0) {
      EXPECT_EQ(raw, c.raw) << c.xml;
    }
  }
}

TEST(TextStream, MemoryLines) {
  TEXT_STREAM stream;
  stream.attach_string("a\nb");
  char line[16];
  ASSERT_NE(stream.get_line(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "a\n");
  EXPECT_EQ(stream.get_line(line, sizeof line), nullptr);  // no newline: never delivered

  stream.attach_string("abcdef\nx\n");
  // Room for two characters and the terminator. Unlike fgets, which would return "cdef" next, the
  // stream drops the rest of a line that was cut.
  char small[3];
  ASSERT_NE(stream.get_line(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "ab");
  ASSERT_NE(stream.get_line(small, sizeof small), nullptr);  // moved past the cut line
  EXPECT_STREQ(small, "x\n");
  EXPECT_TRUE(stream.at_end());
}

TEST(TextStream, CharactersAndEnd) {
  TEXT_STREAM stream;
  // The literal is in two parts because b is a hexadecimal digit and would otherwise become part
  // of the escape before it.
  stream.attach_string(
      "\xff"
      "b");
  EXPECT_EQ(stream.get_char(), 0xff);  // a high byte is not EOF
  EXPECT_EQ(stream.get_char(), 'b');
  stream.unget_char('b');
  EXPECT_EQ(stream.get_char(), 'b');
  EXPECT_EQ(stream.get_char(), EOF);
  EXPECT_EQ(stream.get_char(), EOF);

  Source source("z\n", Mode::FILE_STREAM);
  EXPECT_FALSE(source.stream.at_end());
  char line[8];
  ASSERT_NE(source.stream.get_line(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "z\n");
  // A FILE notices its end when a read fails, not when its last byte is taken, so this read comes
  // before the check of at_end.
  EXPECT_EQ(source.stream.get_char(), EOF);
  EXPECT_TRUE(source.stream.at_end());
}

TEST(TextStream, PrintTargets) {
  char buf[8];
  memset(buf, 'q', sizeof buf);
  TEXT_STREAM to_buffer;
  to_buffer.attach_buffer(buf, 6);
  // Attaching a buffer empties it at once, so it holds a valid string even before anything is
  // printed.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(to_buffer.print("%d", 12), 2);
  // The result is the length the text would need, as with snprintf, not what was stored: a
  // capacity of 6 leaves room for 5 characters, so "12" is followed by just "345". Callers cannot
  // tell from a positive result that all was written.
  EXPECT_EQ(to_buffer.print("%s", "3456"), 4);  // cut to fit
  EXPECT_STREQ(buf, "12345");
  EXPECT_EQ(buf[6], 'q');  // nothing past the capacity
  to_buffer.print("more");
  EXPECT_STREQ(buf, "12345");

  FILE* f = tmpfile();
  TEXT_STREAM to_file;
  to_file.attach_file(f);
  EXPECT_EQ(to_file.print("<a>%d</a>", 5), 8);
  rewind(f);
  char back[16] = {};
  ASSERT_NE(fgets(back, sizeof back, f), nullptr);
  EXPECT_STREQ(back, "<a>5</a>");
  fclose(f);

  MFILE mf;
  TEXT_STREAM to_mfile;
  to_mfile.attach_mfile(&mf);
  to_mfile.attach_buffer(buf, sizeof buf);  // the MFILE still wins
  EXPECT_EQ(to_mfile.print("x=%s", "y"), 3);
  EXPECT_EQ(std::string(mf.buf, mf.len), "x=y");
  // The buffer is empty because attaching it cleared it, and the print that followed went to the
  // MFILE alone.
  EXPECT_STREQ(buf, "");
}

struct EscapeCase {
  std::string text;
  int out_size;
  std::string encoded;
};

// Tab, newline, carriage return and high bytes become numeric references, other control characters
// are dropped, and quotes and the closing bracket stay. Writing stops once the output is longer
// than out_size - 8: with 14 the bound is 6, so a second ampersand is added at length 5 and the
// loop ends at 10. With 4 the bound is negative and nothing is written.
TEST(XmlEntities, Escape) {
  const EscapeCase cases[] = {
      {"a<b>&c", 64, "a&lt;b>&amp;c"},
      {"\"quoted\" 'single'", 64, "\"quoted\" 'single'"},
      {"caf\xe9", 64, "caf&#233;"},
      {"\t\n\r", 64, "&#9;&#10;&#13;"},
      {"v\vt\x01\x1f", 64, "vt"},
      {std::string(20, 'a'), 10, "aaa"},  // stops once past out_size - 8
      {"&&&&&&", 14, "&amp;&amp;"},  // pieces are never split
      {"\xe9", 4, ""},  // a piece that cannot fit is not written
      {"ab", 1, ""},
  };
  for (const EscapeCase& c : cases) {
    // The extra bytes lie beyond the size the function is told, and the first of them is checked
    // below to catch a write past the end.
    std::vector<char> out(static_cast<size_t>(c.out_size) + 4, 'q');
    escape_xml_text(c.text.c_str(), out.data(), c.out_size);
    EXPECT_EQ(std::string(out.data()), c.encoded) << c.text;
    EXPECT_EQ(out[static_cast<size_t>(c.out_size)], 'q') << c.text;
  }
  char out[64];
  // This variant encodes high bytes alone, so markup and control characters pass through
  // unchanged.
  escape_xml_high_bytes("\t<&\xe9\x01", out, sizeof out);
  EXPECT_STREQ(out, "\t<&&#233;\x01");
}

// Decoding works in place, and a reference becomes a single byte, so 233 gives 0xe9 and not a
// UTF-8 sequence. The digits may lack their semicolon. Anything unknown stays as it is, and the
// result of one replacement is not decoded again.
TEST(XmlEntities, Unescape) {
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&#65;&#9;", "A\t"},
      {"x&#65", "xA"},
      {"&#65 b; c", "A b; c"},  // only a ";" right after the digits is part of it
      {"&#233;", "\xe9"},
      {"&x; &# &#; a&", "&x; &# &#; a&"},
      {"&amp;lt;", "&lt;"},  // decoded once
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    char buf[64];
    bounded_copy(buf, c.text, sizeof buf);
    unescape_xml_text(buf);
    EXPECT_STREQ(buf, c.decoded) << c.text;
  }
}

// The sample avoids control characters other than tab and newline: escaping drops most of them, so
// they could not come back.
TEST(XmlEntities, RoundTrip) {
  const std::string text = "a < b & c > d \"e\"\tf\ng \xe9\xff";
  char encoded[256];
  escape_xml_text(text.c_str(), encoded, sizeof encoded);
  unescape_xml_text(encoded);
  EXPECT_EQ(std::string(encoded), text);
}

}  // namespace
