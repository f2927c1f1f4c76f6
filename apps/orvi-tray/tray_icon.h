#pragma once

#include <string_view>

namespace orvi::tray {

// The tray's icon, built into the program: a 32 by 32 PNG with red, green,
// blue and alpha channels of 8 bits, a black downward chevron with a round
// dot between the tops of its arms on a transparent ground.
std::string_view TrayIcon();

}  // namespace orvi::tray
