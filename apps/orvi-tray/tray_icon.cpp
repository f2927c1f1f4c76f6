#include "tray_icon.h"

#include <span>
#include <utility>

namespace orvi::tray {

// Defined by the embed step of the build (icons/).
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedIcons();

std::string_view TrayIcon() {
  for (const auto& [name, bytes] : EmbeddedIcons()) {
    if (name == "orvi-tray.png") return bytes;
  }
  return {};
}

}  // namespace orvi::tray
