// Sets ZENQ_ACP for the lifetime of a test scope and restores it afterwards.
// The code page layer reads the setting on every call.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class AcpSetting {
 public:
  explicit AcpSetting(const char* value) {
    if (const char* old = std::getenv("ZENQ_ACP")) saved_ = old;
    if (value) setenv("ZENQ_ACP", value, 1);
    else unsetenv("ZENQ_ACP");
  }
  AcpSetting(const AcpSetting&) = delete;
  AcpSetting& operator=(const AcpSetting&) = delete;
  ~AcpSetting() {
    if (saved_) setenv("ZENQ_ACP", saved_->c_str(), 1);
    else unsetenv("ZENQ_ACP");
  }

 private:
  std::optional<std::string> saved_;
};
