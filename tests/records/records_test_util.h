// Helpers of the record tests: run a record's parser over a text and capture
// a writer's output as a string. Test-only; main thread.
#pragma once

#include <cstdio>
#include <string>

#include "records/init_data.h"
#include "support/xml_reader.h"
#include "tests/common/test_util.h"

namespace records_test {

using gk_test::TextFile;

// Everything `write(FILE*)` printed.
template <class WRITE>
std::string written(WRITE write) {
  FILE* f = tmpfile();
  write(f);
  std::string text;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// What a record's write(TEXT_STREAM&, ...) prints.
template <class WRITE>
std::string streamed(WRITE write) {
  return written([&](FILE* f) {
    TEXT_STREAM out;
    out.attach_file(f);
    write(out);
  });
}

// Runs `parse(XML_READER&)` over `body`, the text after a record's start tag.
template <class PARSE>
int parse_text(const std::string& body, PARSE parse) {
  TextFile file(body);
  TEXT_STREAM in;
  in.attach_file(file.get());
  XML_READER xp(&in);
  return parse(xp);
}

inline std::string written_init_data(const APP_INIT_DATA& aid) {
  return written([&](FILE* f) { (void)write_init_data(f, aid); });
}

inline int parse_init_data_text(const std::string& text, APP_INIT_DATA& aid) {
  TextFile file(text);
  return parse_init_data_file(file.get(), aid);
}

// A fixture file of the seed corpus, fuzz/corpus/init_data/<name>.
std::string corpus_file(const std::string& name);

}  // namespace records_test
