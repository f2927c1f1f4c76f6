#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::platform {

// The desktop cannot show a tray: no display, or no session bus. what() is
// one line that says which.
class TrayError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// How the tray shows itself before its menu fills.
struct TrayLook {
  std::string id;             // names the icon to the desktop ("orvi-tray")
  std::string title;          // the name the desktop shows for the icon
  std::string_view icon_png;  // the icon, a PNG image; copied at OpenTray
};

struct TrayMenuItem {
  std::string title;
  std::string hover;  // shown while the pointer rests on the item
  bool enabled = true;
};

// A tray icon with a menu of items and separators, top to bottom in the order
// they are added. Thread rule: Run (and the destructor, after Run) on the
// thread that made the tray; every other call on any thread, applied in the
// order made.
class Tray {
 public:
  // Names one item for the life of the tray.
  using ItemId = int;
  using ClickHandler = std::function<void(ItemId)>;

  virtual ~Tray() = default;

  virtual ItemId AddItem(const TrayMenuItem& item) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetItemTitle(ItemId id, const std::string& title) = 0;
  // A disabled item is shown greyed and cannot be clicked.
  virtual void SetItemEnabled(ItemId id, bool enabled) = 0;

  // Runs the tray until Quit, or until the session ends (interrupt, terminate
  // or hang-up). Clicks reach `on_click` on this thread, one at a time;
  // `on_click` must not block and must not throw.
  virtual void Run(ClickHandler on_click) = 0;
  // Makes Run return; a Quit before Run makes Run return at once. Harmless
  // when repeated.
  virtual void Quit() = 0;
};

// Shows the icon in the desktop's tray (a StatusNotifierItem on the session
// bus, through GTK and AppIndicator) with an empty menu. Call it on the
// thread that will Run the tray, once per process. Throws TrayError.
std::unique_ptr<Tray> OpenTray(const TrayLook& look);

}  // namespace orvi::platform
