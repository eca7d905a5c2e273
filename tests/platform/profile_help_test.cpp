// zenq --help and every command's --help, and the README's command table
// against them: every option a command's help lists is in the README's rows
// of that command, and the other way round.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "run_command.h"

namespace {

std::set<std::string> options_in(const std::string& text) {
  std::set<std::string> out;
  // An option of ours, not another program's spelled with its value
  // (a browser's --user-data-dir=DIR).
  static const std::regex option("--[a-z][a-z0-9-]*(?![a-z0-9=-])");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Help, EveryCommandListsItsOptionsAsTheReadmeDoes) {
  auto top = run_command::zenq({"--help"});
  ASSERT_EQ(top.status, 0);
  std::ifstream in(std::string(ZENQ_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str();

  std::istringstream lines(top.out);
  std::string line;
  bool in_commands = false;
  int commands = 0;
  while (std::getline(lines, line)) {
    if (line == "commands:") {
      in_commands = true;
      continue;
    }
    if (!in_commands || line.size() < 3 || line[0] != ' ') {
      in_commands = in_commands && !line.empty();
      continue;
    }
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    ++commands;
    auto help = run_command::zenq({name, "--help"});
    EXPECT_EQ(help.status, 0) << name << ": " << help.err;
    EXPECT_EQ(help.out.rfind("usage: zenq " + name, 0), 0u) << name << ": " << help.out;
    if (name == "version") continue;
    // The README's rows of this command (its table rows and its prose for
    // run and demo, which have their own sections).
    std::string rows;
    std::istringstream r(text);
    std::string row;
    const std::string mark = "`zenq " + name;
    bool run_table = false;
    while (std::getline(r, row)) {
      if (row.find(mark) != std::string::npos) rows += row + "\n";
      if (name == "run") {
        if (row.rfind("| Option |", 0) == 0) run_table = true;
        else if (run_table && row.rfind("|", 0) != 0) run_table = false;
        if (run_table) rows += row + "\n";
      }
    }
    std::set<std::string> in_help = options_in(help.out), in_readme = options_in(rows);
    in_help.erase("--help");
    EXPECT_EQ(in_help, in_readme) << name;
  }
  EXPECT_GE(commands, 6);
}

}  // namespace
