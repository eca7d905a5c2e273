// What zenq cert and zenq key say when the profile cannot be used: what is
// wrong and where, one line, a non-zero status; names given that are not
// valid UTF-8 (or hold control characters) are shown escaped, never as raw
// bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

class ProfileMessages : public ProfileTest {};

struct Case {
  // Names the case in each failure message, since all the cases share one test body.
  const char* what;
  // Spoils the profile at home (the user's folder) inside root (the test's).
  void (*spoil)(const std::string& root, const std::string& home);
  std::vector<std::string> args;
  const char* expected;  // the error line, with @HOME@ for the user's folder
  // Most rows leave this out and get 1. The rows whose name is refused as invalid give 2, and a
  // row that sets unprivileged must spell out the 1 before it, because the fields are filled in
  // order.
  int status = 1;
  bool unprivileged = false;  // shown only where file modes bind
};

// Each round searches from the start again and puts home in place of the 6 characters of the mark.
// The loop ends only because home never contains the mark itself. With home "/t/0",
// "@HOME@/profile.db" becomes "/t/0/profile.db".
std::string replaced(std::string text, const std::string& home) {
  for (std::size_t at; (at = text.find("@HOME@")) != std::string::npos;) text.replace(at, 6, home);
  return text;
}

// The file is large enough to hold a database header but has only the letter x in it, so opening
// it must report damage and not treat it as a new, empty database.
void garbage_database(const std::string&, const std::string& home) {
  std::filesystem::create_directories(home);
  std::ofstream(home + "/profile.db") << std::string(4096, 'x');
}

// A row's position is also the name of its folder in the test, so the rows do not disturb each
// other. The lambdas capture nothing, which lets them convert to the plain function pointer in
// Case.
const Case kCases[] = {
    {"damaged database, listing", garbage_database, {"cert", "list"},
     "zenq cert: cannot open store MY: the profile database @HOME@/profile.db is damaged: file is not a database\n"},
    {"damaged database, removing", garbage_database, {"cert", "remove", std::string(40, 'a')},
     "zenq cert: cannot open store MY: the profile database @HOME@/profile.db is damaged: file is not a database\n"},
    {"folder is a file", [](const std::string&, const std::string& home) { std::ofstream(home) << "x"; },
     {"cert", "list"}, "zenq cert: cannot open store MY: the profile folder @HOME@ is a file, not a folder\n"},
    {"a parent is a file",
     [](const std::string&, const std::string& home) {
       std::ofstream(home) << "x";
       // The test sets ZENQ_HOME before it calls spoil, so this later value is the one zenq sees.
       // @HOME@ in the expected line still stands for the outer path, which is why the line adds
       // /inner itself.
       setenv("ZENQ_HOME", (home + "/inner").c_str(), 1);
     },
     {"cert", "list"},
     "zenq cert: cannot open store MY: the profile folder @HOME@/inner cannot be used: a part of its path is a file, "
     "not a folder\n"},
    {"database is a symbolic link",
     [](const std::string& root, const std::string& home) {
       std::filesystem::create_directories(home);
       // The link's target exists, so the refusal is about the link and not about a missing file.
       std::ofstream(root + "/elsewhere.db") << "";
       std::filesystem::create_symlink(root + "/elsewhere.db", home + "/profile.db");
     },
     {"cert", "list"},
     "zenq cert: cannot open store MY: the profile database @HOME@/profile.db is a symbolic link, which is "
     "refused\n"},
    {"folder whose name is not UTF-8 is a file",
     [](const std::string&, const std::string& home) {
       std::filesystem::create_directories(home);
       // The byte 0xff occurs in no valid UTF-8 text. The message must show it as the four
       // characters \xff, while the folder part before it stays as it is.
       std::ofstream(home + "/\xff") << "x";
       setenv("ZENQ_HOME", (home + "/\xff").c_str(), 1);
     },
     {"cert", "list"}, "zenq cert: cannot open store MY: the profile folder @HOME@/\\xff is a file, not a folder\n"},
    {"damaged database, listing keys", garbage_database, {"key", "list"},
     "zenq key: cannot open Microsoft Strong Cryptographic Provider: the profile database @HOME@/profile.db is "
     "damaged: file is not a database\n"},
    {"folder is a file, making a key", [](const std::string&, const std::string& home) { std::ofstream(home) << "x"; },
     {"key", "create", "--provider", "Microsoft Enhanced Cryptographic Provider v1.0", "--container", "k",
      "--keyspec", "1"},
     "zenq key: cannot open container 'k' of Microsoft Enhanced Cryptographic Provider v1.0: the profile folder "
     "@HOME@ is a file, not a folder\n"},
    {"store name not UTF-8", [](const std::string&, const std::string&) {}, {"cert", "list", "--store", "\xff\xfe"},
     "zenq cert: invalid store name '\\xff\\xfe'\n", 2},
    {"store name with a line break", [](const std::string&, const std::string&) {},
     {"cert", "list", "--store", "A\nB"}, "zenq cert: cannot open store A\\x0aB: no such store\n"},
    {"container name not UTF-8", [](const std::string&, const std::string&) {},
     {"key", "create", "--provider", "Microsoft Enhanced Cryptographic Provider v1.0", "--container", "k\xc3",
      "--keyspec", "1"},
     "zenq key: invalid container name 'k\\xc3'\n", 2},
    {"unreadable folder, listing",
     [](const std::string&, const std::string& home) {
       std::filesystem::create_directories(home);
       // Mode 0 takes every permission from the owner as well, but root is not bound by it, hence
       // the unprivileged mark on this row.
       ASSERT_EQ(chmod(home.c_str(), 0), 0);
     },
     {"cert", "list"}, "zenq cert: cannot open store MY: the profile folder @HOME@ cannot be read: Permission denied\n",
     1, true},
    {"unreadable folder, listing keys",
     [](const std::string&, const std::string& home) {
       std::filesystem::create_directories(home);
       ASSERT_EQ(chmod(home.c_str(), 0), 0);
     },
     {"key", "list"},
     "zenq key: cannot open Microsoft Strong Cryptographic Provider: the profile folder @HOME@ cannot be read: "
     "Permission denied\n",
     1, true},
};

TEST_F(ProfileMessages, EachSaysWhatIsWrongAndWhere) {
  for (const Case& c : kCases) {
    // The pointer difference is the row's index, so the first case gets folder 0, the next 1, and
    // so on. The folder is not created here: some cases need to put a file at that very path.
    const std::string home = dir_.path() + "/" + std::to_string(&c - kCases);
    // Set anew for each case, which also undoes the change that an earlier spoil may have made.
    setenv("ZENQ_HOME", home.c_str(), 1);
    // Spoiling and running zenq are kept together in one callable, so that both can be handed to
    // as_unprivileged and the folder is made by the same user that then fails to read it.
    auto check = [&] {
      c.spoil(dir_.path(), home);
      auto r = run_command::zenq(c.args);
      EXPECT_EQ(r.status, c.status) << c.what;
      // Nothing may reach standard output on failure, or a script would take a partial listing for
      // a real one.
      EXPECT_EQ(r.out, "") << c.what;
      // An unreadable folder also holds an unreadable policy, said first.
      const std::string err = c.unprivileged ? r.err.substr(r.err.find("zenq " + c.args[0] + ":")) : r.err;
      EXPECT_EQ(err, replaced(c.expected, home)) << c.what;
    };
    // A mode of 0 would not stop root, so these rows run through the helper; the others run
    // directly.
    if (c.unprivileged) as_unprivileged(dir_.path(), check);
    else check();
  }
}

}  // namespace
