// The maintainer's documents read as data: a section of a markdown file and
// the cells of its table rows, so that a suite can take its cases from the
// table the document shows. Test-only.
#pragma once

#include <string>
#include <vector>

namespace gk_test {

// The lines of a markdown document from the heading that starts with
// `heading` (e.g. "## 5. Every way") up to the next heading of the same or a
// higher level; "" when there is no such heading.
std::string markdown_section(const std::string& doc, const std::string& heading);

// The table rows (lines starting with "|") of a text, the header and the
// separator line included.
std::vector<std::string> markdown_table_rows(const std::string& text);

// The cells of the body rows of the first table in `text` (header and
// separator left out), each stripped of its surrounding blanks. A "|"
// inside backticks belongs to the cell.
std::vector<std::vector<std::string>> markdown_table_cells(const std::string& text);

}  // namespace gk_test
