// The settings table against what reads and describes the variables: the
// sources (VARNEL_SOURCE_DIR/src), the package's defaults file and the
// README. --help is printed from the table (process_test checks the output).
#include "base/settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace varnel::settings {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = VARNEL_SOURCE_DIR;
const char kNamePattern[] = R"((?:VARNEL|TGSEND)_[A-Z0-9_]+)";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> tableNames() {
  std::set<std::string> names;
  for (const Setting* s : kAll) names.insert(s->name);
  return names;
}

// Every capture of `pattern` in `text`.
std::set<std::string> captures(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

TEST(Settings, TableHoldsEachVariableOnceWithItsDefault) {
  EXPECT_EQ(tableNames().size(), std::size(kAll));
  for (const Setting* s : kAll) {
    SCOPED_TRACE(s->name);
    EXPECT_TRUE(std::regex_match(s->name, std::regex(kNamePattern)));
    EXPECT_FALSE(s->help.empty());
    EXPECT_FALSE(DefaultText(*s).empty());
    if (s->max > 0) {
      EXPECT_LE(s->min, s->fallback);
      EXPECT_LE(s->fallback, s->max);
    }
  }
  std::string help = HelpLines();
  EXPECT_EQ(static_cast<size_t>(std::count(help.begin(), help.end(), '\n')), std::size(kAll));
}

// A variable the code reads is named in the table only: no other source
// holds its name as a string of its own, only the environment reader calls
// getenv, and each setting of the table is used outside it.
TEST(Settings, SourcesReadOnlyTheVariablesOfTheTable) {
  const fs::path src = kSourceDir / "src";
  const fs::path table = src / "base" / "settings.h";
  const std::regex quoted(std::string("\"(") + kNamePattern + ")\"");
  const std::regex getenv(R"(\bgetenv\s*\()");
  std::map<std::string, std::string> quotedIn;  // name -> a file that quotes it
  std::string others;                           // every source but the table's own
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path& path = e.path();
    if (path.extension() != ".h" && path.extension() != ".cc") continue;
    std::string text = readFile(path);
    for (const std::string& name : captures(text, quoted)) quotedIn[name] = path.lexically_relative(src).string();
    if (path != table && path != src / "base" / "settings.cc") others += text;
    if (path != src / "base" / "env.cc") {
      EXPECT_FALSE(std::regex_search(text, getenv)) << path << " reads the environment itself";
    }
  }
  for (const auto& [name, file] : quotedIn) {
    EXPECT_EQ(file, "base/settings.h") << name << " is named outside the table";
    EXPECT_TRUE(tableNames().contains(name)) << name << " is not in the table";
  }

  // Each setting's identifier, from the table's own source.
  const std::string header = readFile(table);
  std::map<std::string, std::string> identifiers;  // name -> identifier
  const std::regex definition(std::string(R"(Setting (k\w+)\{\s*\"()") + kNamePattern + ")\"");
  for (std::sregex_iterator it(header.begin(), header.end(), definition), end; it != end; ++it) {
    identifiers[(*it)[2].str()] = (*it)[1].str();
  }
  for (const Setting* s : kAll) {
    SCOPED_TRACE(s->name);
    ASSERT_TRUE(identifiers.contains(s->name));
    EXPECT_NE(others.find("settings::" + identifiers[s->name]), std::string::npos) << "not read anywhere";
  }
}

// The package's defaults file offers and explains every variable, commented
// out; the README's table names every one. Neither names one the program
// does not read.
TEST(Settings, DocumentsNameEveryVariable) {
  const std::string defaults = readFile(kSourceDir / "packaging" / "default");
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(captures(defaults, std::regex(std::string("(?:^|\n)#(") + kNamePattern + ")=")), tableNames());
  EXPECT_EQ(captures(defaults, std::regex(std::string(R"(\b()") + kNamePattern + ")")), tableNames());
  // Each offered line follows an explanation or another offered line.
  std::istringstream lines(defaults);
  std::string previous;
  for (std::string line; std::getline(lines, line); previous = line) {
    if (!std::regex_search(line, std::regex(std::string("^#") + kNamePattern + "="))) continue;
    EXPECT_TRUE(previous.starts_with("# ") || std::regex_search(previous, std::regex(std::string("^#") + kNamePattern + "=")))
        << line << " is not explained";
  }

  const std::string readme = readFile(kSourceDir / "README.md");
  size_t start = readme.find("\n## Environment variables\n");
  ASSERT_NE(start, std::string::npos);
  size_t end = readme.find("\n## ", start + 1);
  EXPECT_EQ(captures(readme.substr(start, end - start), std::regex(std::string("`(") + kNamePattern + ")`")),
            tableNames());
}

}  // namespace
}  // namespace varnel::settings
