/*
 * Checks a finished job against one row of the table of ends in docs/job-life.md. Lookups share
 * one parse of the table and pick a row by the start of its trigger. The checks then read the
 * row's prose: set phrases such as "retry in 1 day" or "torn down" switch expectations on, so the
 * document's wording is part of the test. The retry or finish check runs first, then the log, then
 * the VM. A failed assertion inside one of these helpers leaves only that helper, and the later
 * ones still run.
 */
#include "tests/e2e/documented_ends.h"

#include <regex>
#include <sstream>

#include "gtest/gtest.h"
#include "tests/common/markdown_table.h"
#include "tests/common/test_util.h"

namespace gk_test {

namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of a file the runtime leaves for the client.
std::vector<std::string> split_lines(const std::string& text) {
  // getline drops the newline and a final one adds no empty element: "600\n" gives one line, an
  // empty text gives none.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A documented log line as a pattern: `...`, `N` and `NAME` stand for any
// text, everything else for itself.
std::regex log_pattern(const std::string& line) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // Escaping has to come first: the next step looks for the escaped form of `...`, and the
  // wildcards put in after it must stay unescaped. `took N s...` becomes `took .+ s.*`.
  std::string pattern = std::regex_replace(line, special, R"(\$&)");
  pattern = std::regex_replace(pattern, std::regex(R"(\\\.\\\.\\\.)"), ".*");
  pattern = std::regex_replace(pattern, std::regex(R"(\bNAME\b|\bN\b)"), ".+");
  return std::regex(pattern);
}

// The texts in backticks of a cell.
std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> found;
  // The iterator keeps a pointer to the regex, so this must be a named object that outlives the
  // loop.
  std::regex code("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it)
    found.push_back((*it)[1]);
  return found;
}

// The first quoted text of a cell, "" when none.
std::string quoted(const std::string& cell) {
  std::smatch m;
  return std::regex_search(cell, m, std::regex("\"([^\"]+)\"")) ? m[1].str() : "";
}

void expect_retry(const JobResult& r, const std::string& ends) {
  EXPECT_EQ("zemlo_temporary_exit", r.end_file) << "a retry leaves the temporary-exit file";
  EXPECT_EQ(0, r.exit_status) << "a retry exits with 0";
  // Expected layout: the delay in seconds, then the reason if there is one, with "notice" as the
  // last line when the volunteer is to see it.
  std::vector<std::string> lines = split_lines(r.end_text);
  if (lines.empty()) return;
  if (holds(ends, "retry in 1 day")) {
    EXPECT_EQ("86400", lines[0]);
  }
  if (holds(ends, "retry in 10 minutes")) {
    EXPECT_EQ("600", lines[0]);
  }
  if (holds(ends, "no reason")) {
    EXPECT_EQ(1u, lines.size()) << r.end_text;
  }
  const std::string reason = quoted(ends);
  // A reason marked "e.g." is only a sample, so its text is not compared.
  if (!reason.empty() && !holds(ends, "e.g.")) {
    ASSERT_GE(lines.size(), 2u) << "no reason given: " << r.end_text;
    EXPECT_EQ(reason, lines[1]);
  }
  if (holds(ends, "shown to the volunteer")) {
    EXPECT_EQ("notice", lines.back());
  }
}

void expect_finish(const JobResult& r, const std::string& ends) {
  std::vector<int> statuses;
  // Each match fills one of the two groups: "exit status 194 or 1" yields 194 from the first and 1
  // from the second.
  std::regex number(R"(exit status (-?\d+)|\bor (-?\d+))");
  for (std::sregex_iterator it(ends.begin(), ends.end(), number), end; it != end; ++it) {
    statuses.push_back(std::stoi((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
  }
  int status = r.exit_status;
  if (holds(ends, "no `zemlo_finish_called`")) {
    EXPECT_EQ("", r.end_file) << "the row says the job leaves no finish file";
  } else {
    EXPECT_EQ("zemlo_finish_called", r.end_file);
    std::vector<std::string> lines = split_lines(r.end_text);
    ASSERT_FALSE(lines.empty()) << "an empty finish file";
    status = std::stoi(lines[0]);
    // An exit status keeps only the low 8 bits: -112 in the file means the process exits with 144.
    EXPECT_EQ(status & 0xff, r.exit_status) << "the process exits with the status's 8-bit form";
  }
  bool listed = false;
  // Without a finish file only the 8-bit status is known, so a documented -112 must also match
  // 144.
  for (int s : statuses) listed = listed || s == status || (s & 0xff) == status;
  EXPECT_TRUE(listed || holds(ends, "= ")) << "exit status " << status << " is not one the row gives";
}

void expect_log(const JobResult& r, const std::string& log) {
  if (holds(log, "none of its own")) return;
  std::vector<std::string> lines = backticked(log);
  ASSERT_FALSE(lines.empty()) << "the row names no log line";
  bool seen = false;
  for (const std::string& line : lines) seen = seen || std::regex_search(r.log, log_pattern(line));
  EXPECT_TRUE(seen) << "none of the row's log lines is in stderr.txt: " << log;
}

void expect_vm(const JobHarness& h, const JobResult& r, const std::string& vm) {
  // The quotes keep a VM whose name merely contains the test VM's name from counting.
  const bool registered = holds(r.registered, "\"" + test_vm() + "\"");
  const bool image = path_exists(h.slot_file("vm_image.vdi"));
  if (vm.rfind("nothing", 0) == 0) {
    EXPECT_FALSE(holds(r.commands, " createvm ")) << "the row says nothing was done to a VM";
    EXPECT_FALSE(registered);
  } else if (vm.rfind("torn down", 0) == 0) {
    EXPECT_FALSE(registered) << "a torn-down VM is no longer registered";
    EXPECT_FALSE(image) << "tearing down removes the slot's disk image";
  } else {
    EXPECT_TRUE(registered) << "the row keeps the VM registered: " << vm;
    EXPECT_TRUE(image) << "the row keeps the slot's disk image: " << vm;
  }
}

}  // namespace

std::vector<DocumentedEnd> documented_ends() {
  std::string doc = read_file(source_dir() + "/docs/job-life.md");
  std::vector<DocumentedEnd> ends;
  for (const auto& cells : markdown_table_cells(markdown_section(doc, "## 5. Every way a job ends"))) {
    EXPECT_EQ(4u, cells.size()) << "a row of the table of ends has " << cells.size() << " cells";
    if (cells.size() == 4) ends.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return ends;
}

const DocumentedEnd* documented_end(const std::string& row) {
  // Kept for the whole run, so the pointers handed out stay valid.
  static const std::vector<DocumentedEnd> ends = documented_ends();
  const DocumentedEnd* found = nullptr;
  int matches = 0;
  for (const DocumentedEnd& end : ends) {
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (end.trigger.rfind(row, 0) == 0) {
      found = &end;
      ++matches;
    }
  }
  EXPECT_EQ(1, matches) << "rows of the table of ends starting with: " << row;
  return matches == 1 ? found : nullptr;
}

void expect_documented_end(const JobHarness& h, const JobResult& r, const DocumentedEnd& end) {
  SCOPED_TRACE("docs/job-life.md row: " + end.trigger + " | " + end.vm + " | " + end.ends + " | " + end.log);
  if (end.ends.rfind("retry", 0) == 0) {
    expect_retry(r, end.ends);
  } else {
    // An unknown kind of end stops here, before the log and VM checks.
    ASSERT_EQ(0u, end.ends.rfind("exit status", 0)) << "neither a retry nor an exit status: " << end.ends;
    expect_finish(r, end.ends);
  }
  expect_log(r, end.log);
  expect_vm(h, r, end.vm);
}

}  // namespace gk_test
