// The map of serving (docs/serving.md) names every source unit of the
// layers it maps, and only units that exist: a unit added, renamed or
// removed without the map fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = PROJECT_SOURCE_DIR;
// The folders the map covers, each walked whole.
const char* const kMapped[] = {"http", "memory", "process", "Server"};

// The units under the mapped folders: each .cc or .h file but the tests,
// by its name without the ending.
std::set<std::string> sourceUnits() {
  std::set<std::string> units;
  for (const char* dir : kMapped) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot / dir)) {
      const fs::path& p = e.path();
      if (!e.is_regular_file() || (p.extension() != ".cc" && p.extension() != ".h")) continue;
      const std::string stem = p.stem().string();
      if (stem.ends_with("_test")) continue;
      units.insert(stem);
    }
  }
  return units;
}

// The names in backticks in the second column of the map's units table:
// the rows of the table under "## Units".
std::set<std::string> mappedUnits() {
  std::ifstream f(kRoot / "docs" / "serving.md");
  std::set<std::string> names;
  bool in_units = false;
  static const std::regex kName("`([A-Za-z0-9_]+)`");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("## ")) in_units = line == "## Units";
    if (!in_units || !line.starts_with("|")) continue;
    // | layer | units | ... : the second cell.
    const size_t first = line.find('|', 1);
    if (first == std::string::npos) continue;
    const size_t second = line.find('|', first + 1);
    const std::string cell = line.substr(first + 1, second - first - 1);
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), kName); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::ostringstream s;
  for (const auto& n : names) s << ' ' << n;
  return s.str();
}

TEST(ServingMapTest, TheUnitsTableNamesEverySourceUnitAndNoOther) {
  const std::set<std::string> units = sourceUnits();
  const std::set<std::string> mapped = mappedUnits();
  ASSERT_FALSE(units.empty());
  std::set<std::string> missing;
  std::set<std::string> gone;
  for (const auto& u : units) {
    if (!mapped.contains(u)) missing.insert(u);
  }
  for (const auto& m : mapped) {
    if (!units.contains(m)) gone.insert(m);
  }
  EXPECT_TRUE(missing.empty()) << "units the map's table does not name:" << joined(missing);
  EXPECT_TRUE(gone.empty()) << "units the map's table names that do not exist:" << joined(gone);
}

}  // namespace
