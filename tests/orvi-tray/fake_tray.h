#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace orvi::tray::testing {

// A tray surface in the test process: it keeps the menu as the program
// builds it, delivers the clicks the test makes on the thread that runs it,
// and counts the requests to quit. Thread-safe.
class FakeTray final : public platform::Tray {
 public:
  struct Entry {
    bool separator = false;
    std::string title;
    std::string hover;
    bool enabled = false;
    bool enabled_at_first = false;
    std::vector<std::string> titles;  // every title it had, first to last
  };

  ItemId AddItem(const platform::TrayMenuItem& item) override {
    std::lock_guard lock(mu_);
    entries_.push_back({false, item.title, item.hover, item.enabled, item.enabled, {item.title}});
    changed_.notify_all();
    return static_cast<ItemId>(entries_.size() - 1);
  }

  void AddSeparator() override {
    std::lock_guard lock(mu_);
    entries_.push_back({true, "", "", false, false, {}});
    changed_.notify_all();
  }

  void SetItemTitle(ItemId id, const std::string& title) override {
    std::lock_guard lock(mu_);
    Entry& entry = entries_.at(static_cast<std::size_t>(id));
    entry.title = title;
    entry.titles.push_back(title);
    changed_.notify_all();
  }

  void SetItemEnabled(ItemId id, bool enabled) override {
    std::lock_guard lock(mu_);
    entries_.at(static_cast<std::size_t>(id)).enabled = enabled;
    changed_.notify_all();
  }

  // Delivers the clicks in order; once asked to quit, those already made are
  // still delivered, then it returns.
  void Run(ClickHandler on_click) override {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [this] { return quit_ || !clicks_.empty(); });
      if (clicks_.empty()) return;
      const ItemId id = clicks_.front();
      clicks_.pop_front();
      lock.unlock();
      on_click(id);
      lock.lock();
    }
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    ++quit_calls_;
    quit_ = true;
    changed_.notify_all();
  }

  // Clicks the entries in order, all made before the first is delivered.
  void Click(const std::vector<ItemId>& ids) {
    std::lock_guard lock(mu_);
    clicks_.insert(clicks_.end(), ids.begin(), ids.end());
    changed_.notify_all();
  }
  void Click(ItemId id) { Click(std::vector<ItemId>{id}); }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int QuitCalls() const {
    std::lock_guard lock(mu_);
    return quit_calls_;
  }

  // Waits until `holds` is true of the menu and gives it; throws
  // std::runtime_error after `timeout`.
  std::vector<Entry> WaitFor(const std::function<bool(const std::vector<Entry>&)>& holds,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return holds(entries_); })) {
      std::string menu;
      for (const Entry& entry : entries_) {
        menu += "\n  " + (entry.separator ? "--" : entry.title) + (entry.enabled ? "" : " (off)");
      }
      throw std::runtime_error("the tray's menu did not become as expected:" + menu);
    }
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;  // guarded by mu_; an ItemId is an index
  std::deque<ItemId> clicks_;   // guarded by mu_
  bool quit_ = false;           // guarded by mu_
  int quit_calls_ = 0;          // guarded by mu_
};

}  // namespace orvi::tray::testing
