// A temporary folder that is the current user's profile for one test, with
// the user-interface settings restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ui/settings.h"

// SetUp points ZENQ_HOME into a fresh directory and TearDown puts the variable back before
// deleting that directory. A derived fixture that overrides either must call the base version, and
// must first stop any thread still using the profile.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zenq-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
    // empty optional means the variable was unset, so TearDown removes it.
    if (const char* v = std::getenv("ZENQ_HOME")) saved_ = v;
    ::setenv("ZENQ_HOME", (dir_ + "/profile").c_str(), 1);
  }
  void TearDown() override {
    ResetHostUiSettings();
    if (saved_) ::setenv("ZENQ_HOME", saved_->c_str(), 1);
    else ::unsetenv("ZENQ_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void answer(std::vector<std::string> answers) {
    SetUiBackend(UiBackendKind::scripted);
    SetUiAnswers(std::move(answers));
  }

  std::string dir_;

 private:
  std::optional<std::string> saved_;
};
