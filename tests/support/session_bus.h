#pragma once
// Test support: a private D-Bus session bus, as every desktop session has one.

#include <chrono>
#include <string>

namespace testing_x11 {

// dbus-daemon on a private session bus, stopped on destruction. The
// constructor waits (up to `wait`) for the daemon to print its address.
class SessionBus {
 public:
  explicit SessionBus(std::chrono::milliseconds wait = std::chrono::seconds(60));
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  int pid_ = -1;
  std::string address_;
};

}  // namespace testing_x11
