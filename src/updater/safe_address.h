#pragma once

#include <string_view>

namespace orvi::updater {

// Whether the updater and the launch ping may use `url`: an address with a
// host and the https scheme (in any case), or plain http to this machine's
// loopback ("localhost", 127.0.0.0/8, [::1]), which tests serve from. Nothing
// else is ever contacted.
bool IsSafeAddress(std::string_view url);

}  // namespace orvi::updater
