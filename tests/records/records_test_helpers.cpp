/*
 * Builds the path of a seed corpus file and returns its contents.
 */
#include "records_test_util.h"

#include "tests/common/test_util.h"

namespace records_test {

std::string corpus_file(const std::string& name) {
  return gk_test::read_file(gk_test::source_dir() + "/fuzz/corpus/init_data/" + name);
}

}  // namespace records_test
