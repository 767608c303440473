/*
 * Checks the helpers that pull values and elements out of XML-like text without a full reader. The
 * first group takes one value from a single line, the second copies or skips lines from a FILE or
 * TEXT_STREAM up to an end mark, and the third edits C strings in place or copies parts of them.
 * Output variables often start with a recognisable value, so that a row shows both the result and
 * whether a failed call touched the output. Several stream tests also read what is left of the
 * input, because a caller carries on from that position.
 */
#include "support/tag_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/base.h"
#include "support/xml_reader.h"
#include "tests/common/test_util.h"

namespace {

using gk_test::TextFile;

// What is left of `f` from its current position.
std::string rest_of(FILE* f) {
  std::string text;
  // An int, since a char could not tell the byte 0xff from EOF.
  int c;
  while ((c = fgetc(f)) != EOF) text += static_cast<char>(c);
  return text;
}

std::string contents_of(FILE* f) {
  // Besides going back to the start, this is the positioning call that C requires between writing
  // to a stream and reading from it.
  rewind(f);
  return rest_of(f);
}

TEST(LineParsers, Text) {
  struct Case {
    const char* line;
    // A tag given without its closing bracket matches a start tag with attributes: the value
    // begins after the next bracket, so the venue row yields "general". A line without that
    // bracket fails.
    const char* tag;
    int size;
    bool ok;
    const char* value;
  } cases[] = {
      {"<a> x &amp; y </a>", "<a>", 64, true, "x & y"},
      {"<a>abc", "<a>", 64, false, ""},
      {"<a>abc</a>", "<a>", 3, true, "ab"},
      {"<b>1</b>", "<a>", 64, false, ""},
      {"<soft_link>../../projects/x/vbox_job.xml</soft_link>\n", "<soft_link>", 64, true,
       "../../projects/x/vbox_job.xml"},
      {"  <a></a>", "<a>", 64, true, ""},
      {"<venue name=\"home\">general</venue>", "<venue", 64, true, "general"},
      {"<a", "<a", 64, false, ""},
      {"<a>\xa0x\xa0</a>", "<a>", 64, true, "\xa0x\xa0"},
      {"<x><a>first</a><a>second</a>", "<a>", 64, true, "first"},
  };
  for (const Case& c : cases) {
    // Filled with a non-zero byte, so that a missing terminator is not hidden by zeros. The size
    // counts the terminator: 3 bytes keep "ab" of "abc", and the call still succeeds.
    std::vector<char> dst(static_cast<size_t>(c.size), 'q');
    bounded_copy(dst.data(), "old", dst.size());
    EXPECT_EQ(line_text(c.line, c.tag, dst.data(), c.size), c.ok) << c.line;
    EXPECT_STREQ(dst.data(), c.ok ? c.value : "old") << c.line;
  }

  std::string s = "old";
  EXPECT_FALSE(line_string("<a>x", "<a>", s));
  EXPECT_EQ(s, "old");
  std::string long_value(1500, 'v');
  EXPECT_TRUE(line_string(("<a>" + long_value + "</a>").c_str(), "<a>", s));
  // A value of 1500 characters is cut to 1023 and still reported as found, so success does not
  // promise the whole text.
  EXPECT_EQ(s, long_value.substr(0, 1023));
}

// A number that is infinite or not a number is stored and yet reported as a failure, hence
// separate ok and stored columns: 1e400 overflows to HUGE_VAL and returns false. Without the tag
// the variable is left alone.
TEST(LineParsers, Double) {
  struct Case {
    const char* line;
    const char* tag;
    bool ok;
    bool stored;
    double value;
  } cases[] = {
      {"<wss>123.5</wss>", "<wss>", true, true, 123.5},
      {"<fraction_done> 0.25 </fraction_done>", "<fraction_done>", true, true, 0.25},
      {"<wss>1e400</wss>", "<wss>", false, true, HUGE_VAL},
      {"<wss>nan</wss>", "<wss>", false, true, NAN},
      {"<wss>-inf</wss>", "<wss>", false, true, -HUGE_VAL},
      {"<other>5</other>", "<wss>", false, false, 0},
  };
  for (const Case& c : cases) {
    double x = -7;
    EXPECT_EQ(line_double(c.line, c.tag, x), c.ok) << c.line;
    if (!c.stored) {
      EXPECT_EQ(x, -7) << c.line;
    } else if (std::isnan(c.value)) {
      // NaN is unequal to itself, so a plain comparison would fail here.
      EXPECT_TRUE(std::isnan(x)) << c.line;
    } else {
      EXPECT_EQ(x, c.value) << c.line;
    }
  }
}

// The base follows the prefix as in C: 0x10 is 16 and 010 is 8. A value outside int, such as
// 2147483648, fails and leaves the variable as it was, instead of being wrapped or clamped.
TEST(LineParsers, Int) {
  struct Case {
    const char* line;
    bool ok;
    int value;
  } cases[] = {
      {"<status>-161</status>", true, -161},
      {"<status>0x10</status>", true, 16},
      {"<status>010</status>", true, 8},
      {"<status>2147483647</status>", true, INT_MAX},
      {"<status>2147483648</status>", false, 0},
      {"<status>-99999999999999999999</status>", false, 0},
      {"<other>1</other>", false, 0},
  };
  for (const Case& c : cases) {
    int n = -7;
    EXPECT_EQ(line_int(c.line, "<status>", n), c.ok) << c.line;
    EXPECT_EQ(n, c.ok ? c.value : -7) << c.line;
  }
}

// The name is passed without brackets here and must match whole, so a longer tag that merely
// contains it is not found. An empty-element tag means true, with or without a blank before the
// slash; otherwise a non-zero number does, and one too large to read fails.
TEST(LineParsers, Bool) {
  struct Case {
    const char* line;
    bool ok;
    bool value;
  } cases[] = {
      {"<suspend_network/>", true, true},
      {"<heartbeat/><suspend_network />", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0x10</suspend_network>", true, true},
      {"<suspend_network>99999999999999999999</suspend_network>", false, false},
      {"<heartbeat/>", false, false},
      {"<my_suspend_network_flag>1</my_suspend_network_flag>", false, false},
  };
  for (const Case& c : cases) {
    // Each row runs from both starting values, so a success that forgets to store and a failure
    // that does store are both caught.
    for (bool start : {false, true}) {
      bool b = start;
      EXPECT_EQ(line_bool(c.line, "suspend_network", b), c.ok) << c.line;
      EXPECT_EQ(b, c.ok ? c.value : start) << c.line;
    }
  }
}

// A failure shows as an empty string, so a missing attribute and an empty one look alike. The
// value must stand between double quotes: without the closing quote, or without any, nothing is
// returned.
TEST(LineParsers, Attr) {
  struct Case {
    const char* line;
    int size;
    const char* value;
  } cases[] = {
      {"<venue name=\"home\">", 64, "home"},   {"<venue name=\"home\">", 3, "ho"},
      {"<venue name=\"\">", 64, ""},           {"<venue name=\"home>", 64, ""},
      {"<venue name=home>", 64, ""},           {"<venue id=\"1\">", 64, ""},
      {"<venue a=\"1\" name=\"w\">", 64, "w"},
  };
  for (const Case& c : cases) {
    std::vector<char> dst(static_cast<size_t>(c.size), 'q');
    line_attr(c.line, "name", dst.data(), c.size);
    EXPECT_STREQ(dst.data(), c.value) << c.line;
  }
}

// The input starts after the start tag, which the copy writes itself, as it does the end tag. Text
// that shares a line with the end tag is dropped, so "last" is missing from the second row's
// result.
TEST(ElementCopiers, CopyElementText) {
  struct Case {
    // In the straddling row 252 letters and the first three characters of the end tag fill 255
    // bytes, so its closing bracket arrives in the next piece and must still complete the match.
    // The row after it has the same start of an end tag followed by other letters, which is plain
    // text and is copied whole.
    std::string rest;
    int result;
    std::string text;
    std::string left;  // what the copy leaves unread
  } cases[] = {
      {"a\n</p>\nafter\n", 0, "<p>\na\n</p>\n", "after\n"},
      {"a\n  <b>1</b>\nlast</p>\n", 0, "<p>\na\n  <b>1</b>\n</p>\n", ""},
      {"</p>", 0, "<p>\n</p>\n", ""},
      {"a\nb\n", ERR_XML_PARSE, "", ""},
      {std::string(600, 'x') + "\n</p>\n", 0, "<p>\n" + std::string(600, 'x') + "\n</p>\n", ""},
      // The end tag straddles the first two 255-byte pieces of its line.
      {std::string(252, 'x') + "</p>\nafter\n", 0, "<p>\n</p>\n", "after\n"},
      {"a\n" + std::string(300, 'y') + "</p" + std::string(200, 'z') + "\n</p>\n", 0,
       "<p>\na\n" + std::string(300, 'y') + "</p" + std::string(200, 'z') + "\n</p>\n", ""},
  };
  for (const Case& c : cases) {
    TextFile f(c.rest);
    char* out = nullptr;
    EXPECT_EQ(copy_element_text(f.get(), "p", out), c.result) << c.rest;
    EXPECT_EQ(out ? std::string(out) : "", c.text) << c.rest;
    EXPECT_EQ(rest_of(f.get()), c.left) << c.rest;
    // The copy is allocated for the caller, who releases it with free; a null pointer after a
    // failure is harmless to it.
    free(out);
  }
}

TEST(ElementCopiers, FromStreams) {
  TEXT_STREAM stream;
  std::string out = "old";
  stream.attach_string("a\nb\n</e>\nc\n");
  // Unlike copy_element_text, this returns the lines between the tags without the tags themselves.
  EXPECT_EQ(copy_element_contents(&stream, "</e>", out), 0);
  EXPECT_EQ(out, "a\nb\n");

  stream.attach_string("a\nb\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(copy_element_contents(&stream, "</e>", out), ERR_XML_PARSE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");

  char buf[6];
  stream.attach_string("ab\ncd\n</e>\n");
  // The first line takes 3 of the 6 bytes and the second would take the other 3, leaving none for
  // the terminator. It is left out and the call fails although the end tag is there.
  EXPECT_EQ(copy_element_contents_buf(&stream, "</e>", buf, sizeof buf), ERR_XML_PARSE);
  EXPECT_STREQ(buf, "ab\n");  // "cd\n" does not fit with a byte to spare
  stream.attach_string("ab\n</e>\n");
  EXPECT_EQ(copy_element_contents_buf(&stream, "</e>", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ab\n");
  stream.attach_string("ab\n");
  EXPECT_EQ(copy_element_contents_buf(&stream, "</e>", buf, sizeof buf), ERR_XML_PARSE);
}

// The line has been read already and the stream holds what follows. A line that completes its
// element consumes nothing more; a lone start tag consumes up to its end tag, whose name is taken
// without the attributes. A line without a complete tag fails before any reading, so the next line
// is still there.
TEST(ElementCopiers, SkipLineElement) {
  struct Case {
    const char* line;
    const char* rest;
    int result;
    const char* next;  // the line that follows, "" when none
  } cases[] = {
      {"<a>1</a>", "x\n", 0, "x\n"},       {"<a/>", "x\n", 0, "x\n"},
      {"<a>", "1\n</a>\nx\n", 0, "x\n"},   {"<a x=\"1\">", "1\n</a>\nx\n", 0, "x\n"},
      {"<a>", "1\n", ERR_XML_PARSE, ""},   {"no tag", "x\n", ERR_XML_PARSE, "x\n"},
      {"<a", "x\n", ERR_XML_PARSE, "x\n"},
  };
  for (const Case& c : cases) {
    TEXT_STREAM stream;
    stream.attach_string(c.rest);
    EXPECT_EQ(skip_line_element(c.line, &stream), c.result) << c.line;
    // Starts empty for the row where the missing end tag has used up the input and no line is
    // left.
    char next[16] = "";
    stream.get_line(next, sizeof next);
    EXPECT_STREQ(next, c.next) << c.line;
  }
}

// A line that does not fit is left out while later, shorter ones are still copied: with 6 bytes
// the ten-byte line goes, and the 4 bytes of the other two stay. The error tells the caller that
// the text has a gap.
TEST(ElementCopiers, CopyLinesUntil) {
  struct Case {
    const char* text;
    int size;
    int result;
    const char* copied;
  } cases[] = {
      {"a\nb\nEND\n", 64, 0, "a\nb\n"},
      {"a\nlong line\nb\nEND\n", 6, ERR_XML_PARSE, "a\nb\n"},  // dropped, reading went on
      {"a\nb\n", 64, ERR_XML_PARSE, "a\nb\n"},
  };
  for (const Case& c : cases) {
    TextFile f(c.text);
    std::vector<char> dst(static_cast<size_t>(c.size));
    EXPECT_EQ(copy_lines_until(f.get(), "END", dst.data(), c.size), c.result) << c.text;
    EXPECT_STREQ(dst.data(), c.copied) << c.text;
  }

  std::string big;
  // The letter changes from line to line, so a line lost or repeated when the buffer grows would
  // show in the comparison.
  for (int i = 0; i < 40000; i++) big += std::string(199, 'a' + i % 26) + "\n";  // 8 MB: grows twice
  TextFile f(big + "END\nafter\n");
  char* out = nullptr;
  ASSERT_EQ(copy_lines_until_alloc(f.get(), "END", out), 0);
  EXPECT_EQ(std::string(out), big);
  free(out);
  TextFile unterminated("a\nb\n");
  // Reset because the old buffer has been freed; the last check then shows that a failure hands
  // over nothing to free.
  out = nullptr;
  EXPECT_EQ(copy_lines_until_alloc(unterminated.get(), "END", out), ERR_XML_PARSE);
  EXPECT_EQ(out, nullptr);
}

// In the second row the match breaks at the second opening bracket, and that same character has to
// begin the next attempt or the real marker would be missed. When the input ends first, the text
// read so far stays in the output, a partial marker included.
TEST(ElementCopiers, ReadUntilMarker) {
  struct Case {
    const char* text;
    int result;
    const char* out;
  } cases[] = {
      {"abc</x>", 0, "abc"},
      {"a</x</x>rest", 0, "a</x"},
      {"abc</x", ERR_XML_PARSE, "abc</x"},
  };
  for (const Case& c : cases) {
    TextFile f(c.text);
    std::string out;
    EXPECT_EQ(read_until_marker(f.get(), "</x>", out), c.result) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(ElementCopiers, CopyStream) {
  // Covers an empty input, a short one, exact multiples of 1024, and 3000, which is two such
  // blocks and 952 bytes over.
  for (size_t size : {0, 5, 1024, 2048, 3000}) {
    std::string text;
    for (size_t i = 0; i < size; i++) text += static_cast<char>('a' + i % 26);
    TextFile from(text);
    FILE* to = tmpfile();
    EXPECT_EQ(copy_stream(from.get(), to), 0) << size;
    EXPECT_EQ(contents_of(to), text) << size;
    fclose(to);
  }
  TextFile from("data");
  // Writing to a stream opened for reading fails whatever the user's rights or the free space,
  // which makes the write error repeatable.
  FILE* read_only = fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  EXPECT_EQ(copy_stream(from.get(), read_only), ERR_FWRITE);
  fclose(read_only);
}

// Both markers go with the text between them, and just the first pair is handled. In the second
// row the start marker's own dashes and the next bracket look like an end marker; accepting them
// would leave "b" in the result. If either marker is missing, the text stays unchanged.
TEST(XmlTextOps, RemoveBetween) {
  struct Case {
    const char* text;
    bool ok;
    const char* result;
  } cases[] = {
      {"a<!-- x -->b<!-- y -->c", true, "ab<!-- y -->c"},
      {"a<!-->b-->c", true, "ac"},  // the end is looked for after the start marker
      {"a<!-- x", false, "a<!-- x"},
      {"a --> b", false, "a --> b"},
  };
  for (const Case& c : cases) {
    char text[64];
    bounded_copy(text, c.text, sizeof text);
    EXPECT_EQ(remove_between(text, "<!--", "-->"), c.ok) << c.text;
    EXPECT_STREQ(text, c.result) << c.text;
  }
}

TEST(XmlTextOps, Replace) {
  char text[16];
  bounded_copy(text, "a<x>b<x>", sizeof text);
  EXPECT_TRUE(replace_first(text, sizeof text, "<x>", "[long]"));
  EXPECT_STREQ(text, "a[long]b<x>");
  // The buffer holds 15 characters and a terminator; "a[long]b" takes 8, so 7 of the ten digits
  // remain. Being cut still counts as success.
  EXPECT_TRUE(replace_first(text, sizeof text, "<x>", "0123456789"));
  EXPECT_STREQ(text, "a[long]b0123456");  // cut to the buffer
  EXPECT_FALSE(replace_first(text, sizeof text, "<y>", "z"));
  EXPECT_STREQ(text, "a[long]b0123456");

  bounded_copy(text, "<v>old</v>z", sizeof text);
  EXPECT_TRUE(replace_between(text, sizeof text, "<v>", "</v>", "new!"));
  EXPECT_STREQ(text, "<v>new!</v>z");
  EXPECT_FALSE(replace_between(text, sizeof text, "<v>", "</w>", "x"));
  EXPECT_STREQ(text, "<v>new!</v>z");
  // The markers are normally kept, but here the start marker and 12 characters of the new text
  // fill the 15 places, so the end marker and all behind it are lost.
  EXPECT_TRUE(replace_between(text, sizeof text, "<v>", "</v>", "much too long"));
  EXPECT_STREQ(text, "<v>much too lon");

  std::vector<char> big(9000, 0);
  std::string tail(5000, 't');
  bounded_copy(big.data(), ("<p>" + tail).c_str(), big.size());
  EXPECT_TRUE(replace_first(big.data(), static_cast<int>(big.size()), "<p>", "<q>"));
  EXPECT_EQ(std::string(big.data()), "<q>" + tail);  // a long tail is kept whole
}

// The cursor moves past the whole line even when the copy is cut to 7 characters, so the rest of a
// long line is not returned as a line of its own. A last line without a newline is not delivered.
TEST(XmlTextOps, NextLine) {
  const char* cursor = "one\ntwo that is long\nlast";
  char line[8];
  ASSERT_NE(next_line(line, sizeof line, cursor), nullptr);
  EXPECT_STREQ(line, "one");
  ASSERT_NE(next_line(line, sizeof line, cursor), nullptr);
  EXPECT_STREQ(line, "two tha");
  EXPECT_STREQ(cursor, "last");
  EXPECT_EQ(next_line(line, sizeof line, cursor), nullptr);
}

// If the named venue is present, just its contents are returned; otherwise the text comes back
// with every venue element taken out. An element that is not closed takes the rest of the text
// with it, and the output is cut to size - 1 characters.
TEST(XmlTextOps, ExtractVenue) {
  struct Case {
    const char* text;
    const char* venue;
    int size;
    const char* out;
  } cases[] = {
      {"x<venue name=\"home\">y</venue>z", "home", 64, "y"},
      {"x<venue name=\"home\">y</venue>z", "work", 64, "xz"},
      {"a<venue name=\"home\">1</venue>b<venue name=\"work\">2</venue>c", "school", 64, "abc"},
      {"a<venue name=\"home\">1</venue>b<venue name=\"work\">2</venue>c", "work", 64, "2"},
      {"a<venue name=\"home\">unterminated", "work", 64, "a"},
      {"abcdef", "work", 4, "abc"},
      {"<venue name=\"home\">abcdef</venue>", "home", 4, "abc"},
  };
  for (const Case& c : cases) {
    std::vector<char> out(static_cast<size_t>(c.size), 'q');
    extract_venue(c.text, c.venue, out.data(), c.size);
    EXPECT_STREQ(out.data(), c.out) << c.text << " / " << c.venue;
  }
}

TEST(XmlTextOps, UnescapeString) {
  std::string s = "a &lt;b&gt; &#65;";
  unescape_string(s);
  // Comparing as std::string also checks the length, which has to shrink as the entities are
  // replaced by single characters.
  EXPECT_EQ(s, "a <b> A");
}

}  // namespace
