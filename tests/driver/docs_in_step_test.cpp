// The maintainer's documents in docs/ against the code they describe: every
// element the job description reader knows is in the reference tables of
// docs/job-description.md (and nothing else is), every end the driver has
// (each reason a temporary exit gives the client, each exit status it
// finishes with) is in the table of ends in docs/job-life.md, and every
// NOTE, WARNING and ERROR line the driver and the VM control log is
// explained in docs/reading-stderr.md. The code is read as text, so a new
// element, end or log line without its documentation fails here.
#include <dirent.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/markdown_table.h"
#include "tests/common/test_util.h"

namespace gk_test {
namespace {

std::string source(const std::string& relative) {
  std::string text = read_file(source_dir() + "/" + relative);
  EXPECT_FALSE(text.empty()) << relative << " is missing or empty";
  return text;
}

// Every first capture group of `pattern` in `text`.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

bool any_row_holds(const std::vector<std::string>& rows, const std::string& part) {
  for (const auto& row : rows) {
    if (row.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(DocsInStep, JobDescriptionReferenceListsExactlyTheElementsTheReaderKnows) {
  std::string code = source("driver/vbox_job.cpp");
  std::set<std::string> known;
  for (const auto& name : captures(code, R"((?:read_\w+|item_is)\((?:xp, )?"([a-z_]+)\")"))
    known.insert(name);
  ASSERT_TRUE(known.count("os_name") && known.count("port_forward") && known.count("nports"))
      << "the reader's element names were not found in driver/vbox_job.cpp";

  std::set<std::string> documented;
  for (const auto& row :
       markdown_table_rows(markdown_section(source("docs/job-description.md"), "## Elements"))) {
    for (const auto& name : captures(row, R"(^\| `([a-z_]+)` \|)")) documented.insert(name);
  }
  for (const auto& name : known)
    EXPECT_TRUE(documented.count(name)) << name << " has no row in docs/job-description.md";
  for (const auto& name : documented) EXPECT_TRUE(known.count(name)) << name << " is documented but not read";
}

// The values of `const char kName[] = "..."` in a source text.
std::map<std::string, std::string> text_constants(const std::string& code) {
  std::map<std::string, std::string> constants;
  std::regex re(R"(const char (k\w+)\[\] = "([^"]*)\";)");
  for (std::sregex_iterator it(code.begin(), code.end(), re), end; it != end; ++it)
    constants[(*it)[1]] = (*it)[2];
  return constants;
}

// The values of the error table's codes and of the exit statuses,
// "ERR_EXEC" -> "-148", "EXIT_JOB_ABORTED" -> "194".
std::map<std::string, std::string> error_codes() {
  std::map<std::string, std::string> codes;
  std::string base = source("support/base.h");
  std::regex re(R"(((?:ERR|EXIT)_\w+) = (-?\d+),)");
  for (std::sregex_iterator it(base.begin(), base.end(), re), end; it != end; ++it)
    codes[(*it)[1]] = (*it)[2];
  return codes;
}

TEST(DocsInStep, TableOfEndsHoldsEveryReasonAndExitStatusOfTheDriver) {
  std::string code = source("driver/main_loop.cpp");
  std::map<std::string, std::string> constants = text_constants(code);

  // Reasons: literal or named arguments of the temporary exits, and those of
  // the bring-up failure table.
  std::set<std::string> reasons;
  for (const auto& pattern : {R"(temporary_exit\((?:kRetryTomorrow, )?("[^"]+"|(?!kRetryTomorrow\b)k\w+))",
                              R"(\{TEMPORARY, \w+, ("[^"]+"|k\w+))"}) {
    for (const auto& arg : captures(code, pattern)) {
      if (arg[0] == '"') {
        reasons.insert(arg.substr(1, arg.size() - 2));
      } else {
        ASSERT_TRUE(constants.count(arg)) << "reason " << arg << " is not a text constant of main_loop.cpp";
        reasons.insert(constants[arg]);
      }
    }
  }
  // Exit statuses: numbers, exit-status and error-table names in the finish
  // calls and in the ends decided before a clean-up, the early return, and
  // the finish codes of the bring-up failure table.
  std::map<std::string, std::string> errors = error_codes();
  std::set<std::string> statuses;
  std::vector<std::string> finish_args =
      captures(code, R"(\b(?:finish(?:_with_message)?|decide_end)\(([^;]*)\);)");
  for (const auto& arg : captures(code, R"(\{PERMANENT, \w+, nullptr, (\w+))")) finish_args.push_back(arg);
  for (const auto& arg : captures(code, R"(return (EXIT_\w+);)")) finish_args.push_back(arg);
  for (const auto& args : finish_args) {
    for (const auto& number : captures(args, R"(\b(\d+)\b)")) statuses.insert(number);
    for (const auto& name : captures(args, R"(\b((?:ERR|EXIT)_\w+)\b)")) {
      ASSERT_TRUE(errors.count(name)) << name;
      statuses.insert(errors[name]);
    }
  }
  ASSERT_TRUE(reasons.count("VM job unmanageable, restarting later.") && statuses.count("194") &&
              statuses.count("197") && statuses.count("205"))
      << "the driver's ends were not found in driver/main_loop.cpp";

  std::vector<std::string> rows =
      markdown_table_rows(markdown_section(source("docs/job-life.md"), "## 5. Every way a job ends"));
  ASSERT_FALSE(rows.empty()) << "docs/job-life.md has no table of ends";
  for (const auto& reason : reasons) {
    EXPECT_TRUE(any_row_holds(rows, "\"" + reason + "\"")) << "no row of the table of ends gives: " << reason;
  }
  for (const auto& status : statuses) {
    EXPECT_TRUE(any_row_holds(rows, "exit status " + status))
        << "no row of the table of ends has exit status " << status;
  }
}

// The .cpp files of a source folder, as paths relative to the source tree.
std::vector<std::string> sources_in(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = opendir((source_dir() + "/" + folder).c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0)
      files.push_back(folder + "/" + name);
  }
  closedir(dir);
  return files;
}

TEST(DocsInStep, EveryNoteWarningAndErrorLineIsExplained) {
  std::string doc = source("docs/reading-stderr.md");
  std::set<std::string> lines;
  for (const char* folder : {"driver", "vm"}) {
    for (const auto& file : sources_in(folder)) {
      for (std::string line : captures(source(file), R"lit("\s*((?:NOTE|WARNING|ERROR): [^"]*)")lit")) {
        // The part before the first value printed into it, without the line end.
        line = line.substr(0, line.find('%'));
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\\n") == 0) line.resize(line.size() - 2);
        EXPECT_NE(doc.find("`" + line), std::string::npos)
            << file << ": \"" << line << "\" is not in docs/reading-stderr.md";
        lines.insert(line);
      }
    }
  }
  EXPECT_TRUE(lines.count("ERROR: Cannot parse job file: "))
      << "the log lines were not found in driver/ and vm/";
}

}  // namespace
}  // namespace gk_test
