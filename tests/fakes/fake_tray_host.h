#pragma once

// What a desktop gives a tray program, for the tests: an X display of the
// test's own (Xvfb) and the panel's side of the StatusNotifierItem protocol
// on a private session bus (fake_notifications.h), which reads an indicator's
// menu over com.canonical.dbusmenu and clicks its entries as a panel does.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_home.h"

namespace orvi::testing {

// An Xvfb server on a display number it picks itself; DISPLAY names it for
// the life of the object, for this process and the children it starts
// meanwhile. Not thread-safe: make it in a fixture before the test's threads
// start.
class VirtualDisplay {
 public:
  // Throws std::runtime_error when the server does not start.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":<n>".
  const std::string& display() const { return display_; }

 private:
  base::Child server_;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

// One entry of the top level of an indicator's menu.
struct IndicatorMenuEntry {
  int id = 0;
  std::string type;  // "separator", or empty for a standard item
  std::string label;
  bool enabled = true;
  bool visible = true;
};

// An indicator that registered: its bus name and object path.
struct RegisteredIndicator {
  std::string service;
  std::string path;
};

// org.kde.StatusNotifierWatcher on a bus, served on a thread of its own, with
// a host always registered; records the items that register (by object path,
// as AppIndicator does, or by bus name). The reads and clicks are D-Bus calls
// made on the calling thread.
class FakeStatusNotifierWatcher {
 public:
  // Connects to the bus at `address` and returns once it owns the name.
  // Throws std::runtime_error.
  explicit FakeStatusNotifierWatcher(const std::string& address);
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  // The first item that registered; throws std::runtime_error when none did
  // within `timeout`.
  RegisteredIndicator WaitForItem(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A text or object-path property of the item (org.kde.StatusNotifierItem:
  // "Title", "IconName", "IconThemePath", "Menu", "Status"). Throws
  // std::runtime_error.
  std::string ItemProperty(const RegisteredIndicator& item, const std::string& name);

  // The top level of the item's menu, in order. Throws std::runtime_error.
  std::vector<IndicatorMenuEntry> Menu(const RegisteredIndicator& item);

  // Reads the menu until `holds` is true of it and gives it; throws
  // std::runtime_error, naming the last menu read, after `timeout`.
  std::vector<IndicatorMenuEntry> WaitForMenu(
      const RegisteredIndicator& item,
      const std::function<bool(const std::vector<IndicatorMenuEntry>&)>& holds,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Clicks the menu entry `id` as a panel does (Event "clicked"). Throws
  // std::runtime_error.
  void Click(const RegisteredIndicator& item, int id);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvi::testing
