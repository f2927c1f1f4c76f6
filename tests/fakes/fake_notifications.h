#pragma once

// A D-Bus session bus of the test's own and a desktop notification service on
// it, so that notices go through real libnotify and real D-Bus and never reach
// the desktop of whoever runs the tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_home.h"

namespace orvi::testing {

// A dbus-daemon listening in a scratch folder, with no services to start on
// demand. DBUS_SESSION_BUS_ADDRESS names it for the life of the object, so
// this process and the children it starts meanwhile use it. Not thread-safe:
// make it in a fixture before the test's threads start.
class PrivateSessionBus {
 public:
  // Throws std::runtime_error when the daemon does not start.
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  base::Child daemon_;
  std::string address_;
  std::optional<ScopedEnv> env_;
};

// One Notify call as the service received it.
struct ReceivedNotice {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::int32_t expire_timeout = 0;
};

// The freedesktop notification service (org.freedesktop.Notifications) on a
// bus, served on a thread of its own, recording every Notify call. It answers
// GetCapabilities ("body", and "body-markup" when asked), GetServerInformation
// and CloseNotification as a real one would.
class FakeNotificationService {
 public:
  struct Options {
    bool body_markup = false;  // the body is read as markup
    bool hold = false;         // Notify calls are recorded but answered only once released
    bool refuse = false;       // Notify calls are answered with an error
  };

  // Connects to the bus at `address` and returns once it owns the name.
  // Throws std::runtime_error.
  explicit FakeNotificationService(const std::string& address, Options options);
  explicit FakeNotificationService(const std::string& address)
      : FakeNotificationService(address, Options{}) {}
  // Answers the calls still held with an error and gives the name up.
  ~FakeNotificationService();
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  // Answers the held calls and every later one (a service that hung and
  // recovered).
  void Release();

  // The Notify calls so far, oldest first.
  std::vector<ReceivedNotice> Notices() const;
  // Waits until at least `count` calls have come and gives them all; throws
  // std::runtime_error when they do not come within `timeout`.
  std::vector<ReceivedNotice> WaitForNotices(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvi::testing
