// The map of serving (docs/serving.md) names every source unit of the
// layers it maps, under its own layer, with the threads that run it, and
// only units that exist: a unit added, renamed, moved or removed without
// the map, or one whose threads the map does not say, fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// A unit as the map's units table gives it: its row's layer and what its
// "runs on" cell says.
struct Mapped {
  std::string Layer;
  std::string RunsOn;
};

// The rows of the map's units table under "## Units", whose cells are
// | layer | units | what it is for | runs on | what it may touch |: the names
// in backticks in the units cell, each with the row's layer (an empty
// layer cell is the row above's) and its "runs on".
std::map<std::string, Mapped> mappedUnits() {
  std::ifstream f(kRoot / "docs" / "serving.md");
  std::map<std::string, Mapped> names;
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
    std::vector<std::string> cells;
    for (size_t at = 1, next; (next = line.find('|', at)) != std::string::npos; at = next + 1) {
      cells.push_back(trimmed(line.substr(at, next - at)));
    }
    if (cells.size() < 4) continue;
    if (!cells[0].empty()) layer = cells[0];
    for (auto it = std::sregex_iterator(cells[1].begin(), cells[1].end(), kName); it != std::sregex_iterator();
         ++it) {
      names.emplace((*it)[1].str(), Mapped{layer, cells[3]});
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
  const std::map<std::string, Mapped> mapped = mappedUnits();
  ASSERT_FALSE(units.empty());
  std::set<std::string> missing;
  std::set<std::string> gone;
  std::set<std::string> elsewhere;
  std::set<std::string> nowhere;
  for (const auto& [unit, layer] : units) {
    const auto it = mapped.find(unit);
    if (it == mapped.end()) {
      missing.insert(unit);
    } else if (it->second.Layer != layer) {
      elsewhere.insert(unit + " (in " + layer + ", mapped under " + it->second.Layer + ")");
    }
  }
  for (const auto& [unit, row] : mapped) {
    if (!units.contains(unit)) gone.insert(unit);
    if (row.RunsOn.empty()) nowhere.insert(unit);
  }
  EXPECT_TRUE(missing.empty()) << "units the map's table does not name:" << joined(missing);
  EXPECT_TRUE(gone.empty()) << "units the map's table names that do not exist:" << joined(gone);
  EXPECT_TRUE(elsewhere.empty()) << "units the map's table puts under another layer:" << joined(elsewhere);
  EXPECT_TRUE(nowhere.empty()) << "units the map's table says no thread runs:" << joined(nowhere);
}

}  // namespace
