// A pseudo-terminal for tests of the terminal backend: what the element
// wrote on it, and the user's typing.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) master_ = slave_ = -1;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return master_ >= 0; }
  std::string name() const { return name_; }
  void type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Everything the element wrote so far.
  std::string screen() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  char name_[256] = {};
};
