// docs/routes.md lists every route for the service's callers; these tests keep it true to the
// route table, row by row.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/api/configrest/routes.h"

namespace configrest {
namespace {

// The words the document uses for each token step.
std::string_view TokenWord(TokenStep step) {
  switch (step) {
    case TokenStep::kNone:
      return "none";
    case TokenStep::kAccess:
      return "access";
    case TokenStep::kRefresh:
      return "refresh";
    case TokenStep::kAdminOrCert:
      return "admin or certificate";
  }
  return "?";
}

struct DocRow {
  int line = 0;
  int number = 0;
  std::string path, name, token;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// The cells of a table row "| a | b | ... |".
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  line.remove_prefix(1);
  while (!line.empty()) {
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) break;
    cells.push_back(Trim(line.substr(0, bar)));
    line.remove_prefix(bar + 1);
  }
  return cells;
}

// The rows of the route table of the document: the table lines whose first cell is a number.
std::vector<DocRow> ReadDocRows(const std::string& text) {
  std::vector<DocRow> rows;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.starts_with("| ")) continue;
    std::vector<std::string> cells = Cells(line);
    if (cells.size() < 4 || cells[0].empty()) continue;
    if (cells[0].find_first_not_of("0123456789") != std::string::npos) continue;
    rows.push_back({n, std::stoi(cells[0]), cells[1], cells[2], cells[3]});
  }
  return rows;
}

// The document's text; empty, with a failure, when it cannot be read.
std::string ReadRoutesDoc() {
  const char* src = std::getenv("QEL_SOURCE_DIR");
  const std::string path = std::string(src && *src ? src : ".") + "/docs/routes.md";
  std::ifstream f(path);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path << " (QEL_SOURCE_DIR names the source tree)";
    return "";
  }
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// What a failure says: the row as the table has it, to paste into the document.
std::string TableLine(const RouteRow& r) {
  std::ostringstream s;
  s << "| " << r.number << " | `" << r.path << "` | `" << r.name << "` | " << TokenWord(r.token)
    << " |";
  return s.str();
}

TEST(RoutesDocTest, EveryRowMatchesTheRouteTable) {
  const std::vector<DocRow> doc = ReadDocRows(ReadRoutesDoc());
  std::map<int, const DocRow*> by_number;
  int last = 0;
  for (const DocRow& row : doc) {
    const std::string where =
        "docs/routes.md:" + std::to_string(row.line) + ": route " + std::to_string(row.number);
    if (!by_number.emplace(row.number, &row).second) ADD_FAILURE() << where << " comes twice";
    if (row.number <= last) ADD_FAILURE() << where << " is out of route-number order";
    last = row.number;
  }
  for (const RouteRow& want : RouteTable()) {
    auto it = by_number.find(want.number);
    if (it == by_number.end()) {
      ADD_FAILURE() << "docs/routes.md has no row for route " << want.number << ": "
                    << TableLine(want);
      continue;
    }
    const DocRow& got = *it->second;
    SCOPED_TRACE("docs/routes.md:" + std::to_string(got.line) + ", the route table has " +
                 TableLine(want));
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.token, TokenWord(want.token));
    by_number.erase(it);
  }
  for (const auto& [number, row] : by_number) {
    ADD_FAILURE() << "docs/routes.md:" << row->line << ": route " << number
                  << " is not in the route table";
  }
}

}  // namespace
}  // namespace configrest
