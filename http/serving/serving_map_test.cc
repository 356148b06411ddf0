// The map of serving (docs/serving.md) names every source unit of the
// layers it maps, under its own layer, and only units that exist: a unit
// added, renamed, moved or removed without the map fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = PROJECT_SOURCE_DIR;
// The folders the map covers, each walked whole.
const char* const kMapped[] = {"http", "memory", "process", "Server"};

// The layer a folder's units belong to: http/X is layer X, Server the
// program, memory its own.
std::string layerOf(const fs::path& dir) {
  const fs::path rel = fs::relative(dir, kRoot);
  const std::string top = rel.begin()->string();
  if (top == "Server") return "program";
  if (top == "http") return std::next(rel.begin())->string();
  return top;
}

// The units under the mapped folders: each .cc or .h file but the tests,
// by its name without the ending, with the layer of its folder.
std::map<std::string, std::string> sourceUnits() {
  std::map<std::string, std::string> units;
  for (const char* dir : kMapped) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot / dir)) {
      const fs::path& p = e.path();
      if (!e.is_regular_file() || (p.extension() != ".cc" && p.extension() != ".h")) continue;
      const std::string stem = p.stem().string();
      if (stem.ends_with("_test")) continue;
      units.emplace(stem, layerOf(p.parent_path()));
    }
  }
  return units;
}

// The rows of the map's units table under "## Units": the names in
// backticks in the second column, each with the layer of the first (an
// empty layer cell is the row above's).
std::map<std::string, std::string> mappedUnits() {
  std::ifstream f(kRoot / "docs" / "serving.md");
  std::map<std::string, std::string> names;
  bool in_units = false;
  std::string layer;
  static const std::regex kName("`([A-Za-z0-9_]+)`");
  const auto trimmed = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("## ")) in_units = line == "## Units";
    if (!in_units || !line.starts_with("|")) continue;
    // | layer | units | ... : the first two cells.
    const size_t first = line.find('|', 1);
    if (first == std::string::npos) continue;
    const size_t second = line.find('|', first + 1);
    const std::string layer_cell = trimmed(line.substr(1, first - 1));
    if (!layer_cell.empty()) layer = layer_cell;
    const std::string cell = line.substr(first + 1, second - first - 1);
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), kName); it != std::sregex_iterator(); ++it) {
      names.emplace((*it)[1].str(), layer);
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
  const std::map<std::string, std::string> units = sourceUnits();
  const std::map<std::string, std::string> mapped = mappedUnits();
  ASSERT_FALSE(units.empty());
  std::set<std::string> missing;
  std::set<std::string> gone;
  std::set<std::string> elsewhere;
  for (const auto& [unit, layer] : units) {
    const auto it = mapped.find(unit);
    if (it == mapped.end()) {
      missing.insert(unit);
    } else if (it->second != layer) {
      elsewhere.insert(unit + " (in " + layer + ", mapped under " + it->second + ")");
    }
  }
  for (const auto& [unit, layer] : mapped) {
    if (!units.contains(unit)) gone.insert(unit);
  }
  EXPECT_TRUE(missing.empty()) << "units the map's table does not name:" << joined(missing);
  EXPECT_TRUE(gone.empty()) << "units the map's table names that do not exist:" << joined(gone);
  EXPECT_TRUE(elsewhere.empty()) << "units the map's table puts under another layer:" << joined(elsewhere);
}

}  // namespace
