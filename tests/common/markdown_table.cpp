/*
 * Cuts markdown text into slices by plain string search: a section runs from the newline before
 * its heading to the next heading marker, and a table is a run of lines that begin with a bar.
 * Body rows are split into trimmed cells, and no state is kept between calls.
 */
#include "tests/common/markdown_table.h"

#include <sstream>

namespace gk_test {

namespace {

std::string stripped(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// The scan starts after the leading bar and stores a cell only when its closing bar arrives, so
// text after the last bar is dropped. The row "| a | `x|y` |" gives "a" and "`x|y`", backticks
// kept.
std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  bool in_code = false;
  for (size_t i = 1; i < row.size(); ++i) {
    char c = row[i];
    if (c == '`') in_code = !in_code;
    if (c == '|' && !in_code) {
      cells.push_back(stripped(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  return cells;
}

}  // namespace

std::string markdown_section(const std::string& doc, const std::string& heading) {
  size_t start = doc.find("\n" + heading);
  if (start == std::string::npos) return "";
  size_t level = heading.find(' ');
  // For "## 5. Every way" the level is 2 and the marker is "\n## ", which a "### " line does not
  // match.
  std::string next = "\n" + heading.substr(0, level) + " ";
  size_t end = doc.find(next, start + 1);
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> markdown_table_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '|') rows.push_back(line);
  }
  return rows;
}

std::vector<std::vector<std::string>> markdown_table_cells(const std::string& text) {
  std::vector<std::vector<std::string>> body;
  std::istringstream lines(text);
  std::string line;
  int seen = 0;  // table lines so far: the header and the separator come first
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '|') {
      if (seen > 0) break;
      continue;
    }
    if (++seen > 2) body.push_back(cells_of(line));
  }
  return body;
}

}  // namespace gk_test
