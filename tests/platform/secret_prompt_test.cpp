// The passphrase prompt of the UI layer: scripted answers name a source and
// never carry the passphrase, ZENQ_PASSIN answers before any backend, the
// terminal form reads without echo, the prompt names who asks, a silent
// caller is never asked, and the UI log says the prompt was asked without
// ever holding what was given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/password.h"
#include "platform/ui/prompt_notes.h"
#include "platform/ui/settings.h"
#include "platform/utf.h"
#include "tests/platform/pty.h"
#include "tests/platform/ui_log_reader.h"

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::u16string& s) { return zenq::utf::utf16_to_utf8(s); }

class PassphrasePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHostUiSettings();
    ::unsetenv("ZENQ_PASSIN");
    char tmpl[] = "/tmp/zenq-prompt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/ui.log";
    ASSERT_TRUE(SetUiLogPath(log_));
  }
  void TearDown() override {
    ResetHostUiSettings();
    ::unsetenv("ZENQ_PASSIN");
    ::unsetenv("ZQ_PROMPT_PW");
    fs::remove_all(dir_);
  }
  PasswordOutcome ask(zenq::secret::Passphrase* out, std::string* why, bool silent = false) {
    return AskPassword(u"zenq", u"Enter the passphrase.", out, why, silent);
  }
  // The log's lines (each must parse) and its whole text.
  std::vector<ui_log::Json> log_lines(std::string* text = nullptr) {
    std::size_t bad = 0;
    auto lines = ui_log::read_objects(log_, &bad, text);
    EXPECT_EQ(bad, 0u);
    return lines;
  }
  std::string dir_, log_;
};

TEST_F(PassphrasePrompt, ScriptedAnswersNameASourceAndNeverCarryThePassphrase) {
  ::setenv("ZQ_PROMPT_PW", "env secret", 1);
  std::ofstream(dir_ + "/pw.txt") << "file secret\nsecond line\n";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "fd secret\r\n", 11), 11);
  ::close(pipe_fds[1]);
  const std::string fd_source = "fd:" + std::to_string(pipe_fds[0]);
  struct Case {
    std::string answer;
    PasswordOutcome outcome;
    std::string passphrase;   // given
    std::string logged;       // the log's answer ("" for null)
    std::string source;       // the log's source
    std::string why;          // part of the reason
  } cases[] = {
      {"env:ZQ_PROMPT_PW", PasswordOutcome::given, "env secret", "ok", "env:ZQ_PROMPT_PW", ""},
      {"file:" + dir_ + "/pw.txt", PasswordOutcome::given, "file secret", "ok", "file:" + dir_ + "/pw.txt", ""},
      {fd_source, PasswordOutcome::given, "fd secret", "ok", fd_source, ""},
      {"CANCEL", PasswordOutcome::cancelled, "", "cancel", "", "cancelled"},
      // The passphrase itself, with or without openssl's pass: prefix, is
      // used up and refused.
      {"pass:clear secret", PasswordOutcome::not_shown, "", "", "", "not a passphrase source"},
      {"clear secret", PasswordOutcome::not_shown, "", "", "", "not a passphrase source"},
      {"env:ZQ_PROMPT_UNSET", PasswordOutcome::not_shown, "", "", "", "no ZQ_PROMPT_UNSET"},
      {"file:" + dir_ + "/missing", PasswordOutcome::not_shown, "", "", "", "cannot open"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  SetUiBackend(UiBackendKind::scripted);
  SetUiAnswers(answers);
  for (const auto& c : cases) {
    zenq::secret::Passphrase pass;
    std::string why;
    EXPECT_EQ(ask(&pass, &why), c.outcome) << c.answer;
    EXPECT_EQ(pass.text(), c.passphrase) << c.answer;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.answer << ": " << why;
  }
  ::close(pipe_fds[0]);
  // No answer left: not asked, and said so.
  zenq::secret::Passphrase pass;
  std::string why;
  EXPECT_EQ(ask(&pass, &why), PasswordOutcome::not_shown);
  EXPECT_NE(why.find("no answer left"), std::string::npos) << why;

  std::string all;
  auto lines = log_lines(&all);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(utf8(lines[i]["kind"].string), "password");
    EXPECT_EQ(utf8(lines[i]["title"].string), "zenq");
    EXPECT_EQ(utf8(lines[i]["text"].string), "Enter the passphrase.");
    if (c.logged.empty()) EXPECT_TRUE(lines[i]["answer"].is_null()) << c.answer;
    else EXPECT_EQ(utf8(lines[i]["answer"].string), c.logged) << c.answer;
    EXPECT_EQ(utf8(lines[i]["source"].string), c.source) << c.answer;
  }
  EXPECT_NE(utf8(lines[4]["rejected"].string).find("not a passphrase source"), std::string::npos);
  for (const char* secret : {"env secret", "file secret", "fd secret", "clear secret"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in the UI log";
}

TEST_F(PassphrasePrompt, ZenqPassinAnswersBeforeTheBackendAndNeverInTheClear) {
  ::setenv("ZQ_PROMPT_PW", "from the setting", 1);
  ::setenv("ZENQ_PASSIN", "env:ZQ_PROMPT_PW", 1);
  SetUiBackend(UiBackendKind::scripted);
  SetUiAnswers({"cancel"});
  zenq::secret::Passphrase pass;
  std::string why;
  EXPECT_EQ(ask(&pass, &why), PasswordOutcome::given);
  EXPECT_EQ(pass.text(), "from the setting");
  EXPECT_EQ(RemainingUiAnswers(), std::vector<std::string>{"cancel"}) << "the backend was not asked";
  // The setting never takes the passphrase itself, and a setting that
  // cannot be read does not fall back to another way of asking.
  ::setenv("ZENQ_PASSIN", "pass:from the setting", 1);
  EXPECT_EQ(ask(&pass, &why), PasswordOutcome::not_shown);
  EXPECT_NE(why.find("ZENQ_PASSIN"), std::string::npos) << why;
  EXPECT_TRUE(pass.text().empty());
  EXPECT_EQ(RemainingUiAnswers(), std::vector<std::string>{"cancel"});
  std::string all;
  auto lines = log_lines(&all);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  EXPECT_EQ(utf8(lines[0]["source"].string), "ZENQ_PASSIN=env:ZQ_PROMPT_PW");
  EXPECT_TRUE(lines[1]["answer"].is_null());
  EXPECT_EQ(all.find("from the setting"), std::string::npos);
}

TEST_F(PassphrasePrompt, TerminalReadsWithoutEchoAndAnEmptyLineCancels) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  SetUiBackend(UiBackendKind::terminal);
  SetUiTerminalDevice(pty.name());
  struct Case {
    const char* typed;
    PasswordOutcome outcome;
    const char* passphrase;
  } cases[] = {
      {"typed secret\n", PasswordOutcome::given, "typed secret"},
      {"\n", PasswordOutcome::cancelled, ""},
      {"\x04", PasswordOutcome::not_shown, ""},  // end of input
  };
  for (const auto& c : cases) {
    zenq::secret::Passphrase pass;
    std::string why;
    PasswordOutcome outcome{};
    std::thread asker([&] { outcome = ask(&pass, &why); });
    // Typed once the prompt is up (the echo is off by then; what came
    // before is dropped).
    std::string screen;
    for (int i = 0; i < 200 && screen.find("Passphrase (empty line: cancel): ") == std::string::npos; ++i)
      screen += pty.screen();
    EXPECT_NE(screen.find("== zenq =="), std::string::npos) << screen;
    EXPECT_NE(screen.find("Enter the passphrase."), std::string::npos) << screen;
    pty.type(c.typed);
    asker.join();
    screen += pty.screen();
    EXPECT_EQ(outcome, c.outcome) << c.passphrase;
    EXPECT_EQ(pass.text(), c.passphrase);
    EXPECT_EQ(screen.find("typed secret"), std::string::npos) << "echoed: " << screen;
  }
  std::string all;
  auto lines = log_lines(&all);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  EXPECT_FALSE(lines[0].has("source"));
  EXPECT_EQ(utf8(lines[1]["answer"].string), "cancel");
  EXPECT_TRUE(lines[2]["answer"].is_null());
  EXPECT_EQ(all.find("typed secret"), std::string::npos);
}

// Who asks (the notes a page's call sets) goes below the prompt's own text
// on the terminal, and into the log's "origin" with the text unchanged.
TEST_F(PassphrasePrompt, NamesWhoAsksOnTheTerminalAndInTheLog) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  SetUiBackend(UiBackendKind::terminal);
  SetUiTerminalDevice(pty.name());
  zenq::secret::Passphrase pass;
  std::string why;
  PasswordOutcome outcome{};
  // The notes of a whole call that uses a key, which reach the passphrase
  // prompt alone (they are kept per thread: the asker's own).
  std::thread asker([&] {
    PromptNotes notes;
    notes.origin = "https://example.test";
    notes.lines = {u"Requested by: https://example.test"};
    ScopedPromptNotes scope(std::move(notes), NotesReach::passphrase_prompt);
    outcome = ask(&pass, &why);
  });
  std::string screen;
  for (int i = 0; i < 200 && screen.find("Passphrase (empty line: cancel): ") == std::string::npos; ++i)
    screen += pty.screen();
  const std::size_t text = screen.find("Enter the passphrase."), who = screen.find("Requested by: https://example.test");
  ASSERT_NE(text, std::string::npos) << screen;
  EXPECT_NE(who, std::string::npos) << screen;
  EXPECT_GT(who, text) << "below the prompt's own text: " << screen;
  pty.type("typed secret\n");
  asker.join();
  EXPECT_EQ(outcome, PasswordOutcome::given) << why;
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(utf8(lines[0]["text"].string), "Enter the passphrase.");
  EXPECT_EQ(utf8(lines[0]["origin"].string), "https://example.test");
}

// A caller that may ask nothing uses up no scripted answer and logs no
// prompt; ZENQ_PASSIN, which asks nobody, still gives the passphrase.
TEST_F(PassphrasePrompt, SilentCallerIsNeverAskedButZenqPassinAnswers) {
  SetUiBackend(UiBackendKind::scripted);
  ::setenv("ZQ_PROMPT_PW", "env secret", 1);
  SetUiAnswers({"env:ZQ_PROMPT_PW"});
  zenq::secret::Passphrase pass;
  std::string why;
  EXPECT_EQ(ask(&pass, &why, true), PasswordOutcome::not_shown);
  EXPECT_TRUE(pass.text().empty());
  EXPECT_EQ(RemainingUiAnswers().size(), 1u);
  EXPECT_TRUE(log_lines().empty());
  ::setenv("ZENQ_PASSIN", "env:ZQ_PROMPT_PW", 1);
  EXPECT_EQ(ask(&pass, &why, true), PasswordOutcome::given) << why;
  EXPECT_EQ(pass.text(), "env secret");
  EXPECT_EQ(RemainingUiAnswers().size(), 1u);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(utf8(lines[0]["source"].string), "ZENQ_PASSIN=env:ZQ_PROMPT_PW");
}

}  // namespace
