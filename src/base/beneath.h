#pragma once

#include <string>

#include "base/process.h"

namespace orvi::base {

// Opens `rel` below the folder `root` only when the file's real path (links
// resolved) lies below the root's real path: ".." cannot climb above the
// root, and a link is followed only when its target is inside (absolute or
// relative). `root` itself may be reached through a link. `rel` is relative
// ("" opens the root); `flags` as for open(2), O_CLOEXEC added. Decided when
// the file is opened, on what is opened, so a link swapped in meanwhile
// cannot win. On failure the descriptor is closed and `*error`
// (when given) holds errno: EXDEV for a path that would leave the root.
Fd OpenBeneath(const std::string& root, const std::string& rel, int flags, int* error = nullptr);

}  // namespace orvi::base
