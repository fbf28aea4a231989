// docs/routes.md lists every route for the service's callers; these tests keep it true to the
// route table, row by row: number, path, name, credential and the keys of the request record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/api/configrest/route_rows.h"
#include "config/api/configrest/routes.h"
#include "shared/platform/json/json.h"

namespace configrest {
namespace {

// The words the document uses for each credential.
std::string_view CredentialWord(Credential c) {
  switch (c) {
    case Credential::kNone:
      return "none";
    case Credential::kAccess:
      return "access";
    case Credential::kRefresh:
      return "refresh";
    case Credential::kClientCert:
      return "certificate";
    case Credential::kAdminOrCert:
      return "admin or certificate";
  }
  return "?";
}

// The keys of a request record, as its Fields(V&) names them; none for a body that is not a
// JSON record (no body, a list, bytes stored as sent).
struct KeyLister {
  std::set<std::string> keys;
  template <class F>
  void operator()(std::string_view key, F&, int = 0) {
    keys.emplace(key);
  }
};

template <class BodyT>
std::set<std::string> RecordKeys() {
  if constexpr (BodyT::kShape == BodyShape::kJson || BodyT::kShape == BodyShape::kWholeJson) {
    using Record = typename BodyT::Record;
    if constexpr (platform::JsonRecord<Record>) {
      Record record{};
      KeyLister lister;
      record.Fields(lister);
      return lister.keys;
    }
  }
  return {};
}

std::map<int, std::set<std::string>> RecordKeysByRoute() {
  std::map<int, std::set<std::string>> keys;
  ForEachRouteDecl([&keys](const auto& row) {
    keys[row.number] = RecordKeys<typename std::decay_t<decltype(row)>::BodyType>();
  });
  return keys;
}

// The words in backquotes of a cell.
std::set<std::string> Quoted(std::string_view cell) {
  std::set<std::string> words;
  while (true) {
    const size_t open = cell.find('`');
    if (open == std::string_view::npos) break;
    const size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    words.emplace(cell.substr(open + 1, close - open - 1));
    cell.remove_prefix(close + 1);
  }
  return words;
}

struct DocRow {
  int line = 0;
  int number = 0;
  std::string path, name, credential, fields;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// A cell's text without the backquotes around it.
std::string Unquoted(std::string_view s) {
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
    rows.push_back({n, std::stoi(cells[0]), Unquoted(cells[1]), Unquoted(cells[2]), cells[3],
                    cells.size() > 5 ? cells[5] : ""});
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
  s << "| " << r.number << " | `" << r.path << "` | `" << r.name << "` | "
    << CredentialWord(r.credential) << " |";
  return s.str();
}

TEST(RoutesDocTest, EveryRowMatchesTheRouteTable) {
  const std::vector<DocRow> doc = ReadDocRows(ReadRoutesDoc());
  const std::map<int, std::set<std::string>> keys = RecordKeysByRoute();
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
    EXPECT_EQ(got.credential, CredentialWord(want.credential));
    // Every key of the request record, and nothing else, in backquotes.
    EXPECT_EQ(Quoted(got.fields), keys.at(want.number)) << "the request fields of " << want.number;
    by_number.erase(it);
  }
  for (const auto& [number, row] : by_number) {
    ADD_FAILURE() << "docs/routes.md:" << row->line << ": route " << number
                  << " is not in the route table";
  }
}

}  // namespace
}  // namespace configrest
