// What the two programs tell a person at the command line: guestkeeper's
// --help and --version (answered without touching the current folder),
// zemlo-client's --help (every option it lists is one its parser takes), and
// zemlo-client's progress output when it is not written to a terminal.
#include <dirent.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/test_util.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

struct InfoCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> out_parts;  // each in standard output
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kJobOptions = {"--trickle", "--ncpus",         "--memory_size_mb",
                                              "--vmimage", "--register_only", "--hypervisor",
                                              "--help",    "--version"};

class GuestkeeperInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(GuestkeeperInfoTest, PrintsOnStandardOutputAndLeavesTheFolderEmpty) {
  const InfoCase& c = GetParam();
  TempDir folder("gk-info");
  std::vector<std::string> argv = {program_path("guestkeeper")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = run_program(argv, folder.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& part : c.out_parts)
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Requests, GuestkeeperInfoTest,
    ::testing::Values(
        InfoCase{"Help", {"--help"}, kJobOptions},
        InfoCase{"Version", {"--version"}, {"guestkeeper 7.5.26165\n"}},
        InfoCase{"HelpAfterJobOptions", {"--ncpus", "2", "--register_only", "--help"}, {"usage:"}},
        InfoCase{"VersionBeforeJobOptions", {"--version", "--trickle", "60"}, {"7.5.26165"}}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

// The options --help lists, in the order listed ("  --name" at a line's start).
std::vector<std::string> listed_options(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 4, "  --") != 0) continue;
    size_t end = line.find(' ', 2);
    names.push_back(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
  }
  return names;
}

// Whether --help shows the option with a value ("  --name VALUE  ...").
bool listed_with_value(const std::string& help, const std::string& name) {
  size_t at = help.find("\n  " + name + " ");
  return at != std::string::npos && help[at + 3 + name.size() + 1] != ' ';
}

TEST(ClientHelpTest, ListsOptionsThatTheParserTakes) {
  RunResult r = run_program({client_path(), "--help"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.compare(0, 19, "usage: zemlo-client"), 0) << r.out;
  std::vector<std::string> names = listed_options(r.out);
  ASSERT_GT(names.size(), 1u) << r.out;
  for (const auto& name : names) {
    if (name == "--help" || name == "--slot") continue;
    // Without --slot the parser stops at its last check: an option it took
    // gets that far, an unknown one or one whose value form is wrong does not.
    std::vector<std::string> argv = {client_path(), name};
    if (listed_with_value(r.out, name))
      argv.push_back(name == "--shm" ? "mmap" : name == "--schedule" ? "quit@1" : "1");
    argv.insert(argv.end(), {"--", "true"});
    RunResult parsed = run_program(argv);
    EXPECT_EQ(parsed.exit_status, 2) << name;
    EXPECT_NE(parsed.err.find("--slot is required"), std::string::npos) << name << ": " << parsed.err;
  }
  EXPECT_NE(r.out.find("  --slot DIR"), std::string::npos);

  // And the other way round: every option name the parser compares with.
  std::string parser = read_file(source_dir() + "/testbed/client/client_options.cpp");
  std::regex option_name(R"re("(--[a-z][a-z-]*)")re");
  std::set<std::string> parsed;
  for (std::sregex_iterator it(parser.begin(), parser.end(), option_name), end; it != end; ++it)
    parsed.insert((*it)[1]);
  ASSERT_TRUE(parsed.count("--schedule")) << "the parser's option names were not found";
  for (const auto& name : parsed) {
    EXPECT_NE(r.out.find("\n  " + name + " "), std::string::npos) << name << " is parsed but not in --help";
  }
}

struct ProgressLine {
  double elapsed;
  std::string state;
};

// "  50.00% done | elapsed    12.0 s | cpu     0.0 s | running     "
std::vector<ProgressLine> progress_lines(const std::string& out) {
  std::vector<ProgressLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("| elapsed ");
    if (at == std::string::npos) continue;
    ProgressLine p;
    p.elapsed = atof(line.c_str() + at + 10);
    size_t bar = line.rfind("| ");
    p.state = line.substr(bar + 2);
    p.state.erase(p.state.find_last_not_of(' ') + 1);
    lines.push_back(p);
  }
  return lines;
}

TEST(ClientProgressTest, PlainLinesAtEachStateChangeAndAtMostEveryTenSecondsWhenNotATerminal) {
  TempDir scratch("gk-progress");
  // Standard output is a pipe here, so the default is the plain form. The job
  // runs 22 s of unsuspended time: the long running stretch after the resume
  // needs at least one repeated line.
  RunResult r = run_program({client_path(), "--slot", scratch.file("slot"), "--schedule",
                             "suspend@2,resume@4", "--", test_job_path(), "sleep:22"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "a carriage return in:\n" << r.out;
  std::vector<ProgressLine> lines = progress_lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;

  std::vector<std::string> states;
  bool repeated = false;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0 && lines[i].state == lines[i - 1].state && lines[i].state != "exited") {
      EXPECT_GE(lines[i].elapsed - lines[i - 1].elapsed, 10.0) << "line " << i << "\n" << r.out;
      repeated = true;
    } else if (i == 0 || lines[i].state != lines[i - 1].state) {
      states.push_back(lines[i].state);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "suspended", "running", "exited"})) << r.out;
  EXPECT_TRUE(repeated) << "no periodic line in a 20-second stretch:\n" << r.out;
}

// The manual page's roff source with "\\-" read as "-", as it renders.
std::string man_source(const std::string& page) {
  std::string text = read_file(source_dir() + "/man/" + page);
  for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at + 1))
    text.erase(at, 1);
  return text;
}

// man's output into a pipe still marks bold and underline by overstriking
// ("N\bN", "_\bx"); the text without the marks.
std::string without_overstrikes(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c == '\b') {
      if (!plain.empty()) plain.pop_back();
    } else {
      plain += c;
    }
  }
  return plain;
}

struct ManCase {
  std::string page;
  std::vector<std::string> help;  // the program's --help
};

void PrintTo(const ManCase& c, std::ostream* os) { *os << c.page; }

class ManPageTest : public ::testing::TestWithParam<ManCase> {};

TEST_P(ManPageTest, RendersWithItsSectionsAndEveryOptionOfItsHelp) {
  const ManCase& c = GetParam();
  RunResult shown = run_program({"man", "-l", source_dir() + "/man/" + c.page}, "", {"MANWIDTH=100"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  shown.out = without_overstrikes(shown.out);
  EXPECT_EQ(shown.err, "") << "man -l reported problems";
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT",
                              "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_NE(shown.out.find(std::string("\n") + heading + "\n"), std::string::npos)
        << heading << " in " << c.page << ":\n"
        << shown.out;
  }
  RunResult help = run_program(c.help);
  ASSERT_EQ(help.exit_status, 0) << help.err;
  std::vector<std::string> names = listed_options(help.out);
  ASSERT_FALSE(names.empty()) << help.out;
  std::string text = man_source(c.page);
  for (const auto& name : names)
    EXPECT_NE(text.find(name), std::string::npos) << name << " is not in " << c.page;

  // The header names the version the programs print.
  RunResult version = run_program({program_path("guestkeeper"), "--version"});
  std::string number = version.out.substr(version.out.find(' ') + 1);
  number.erase(number.find_last_not_of("\n") + 1);
  EXPECT_NE(text.find("\"guestkeeper " + number + "\""), std::string::npos)
      << c.page << " is not for version " << number;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPageTest,
                         ::testing::Values(ManCase{"guestkeeper.1", {program_path("guestkeeper"), "--help"}},
                                           ManCase{"zemlo-client.1", {client_path(), "--help"}}),
                         [](const ::testing::TestParamInfo<ManCase>& info) {
                           return info.param.page.substr(0, info.param.page.find_first_of(".-"));
                         });

}  // namespace
}  // namespace gk_test
