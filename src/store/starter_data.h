#pragma once

#include <vector>

#include "store/records.h"

namespace orvi::store {

// The board and memories a new database starts with.

// The 25 starter tasks in board position order, each with a fixed id,
// quadrant, sector of the starter list, title, owner, free-text due, status,
// note, done items and source link (the other fields are left empty).
const std::vector<Task>& StarterTasks();

// The 4 starter memories (category, title, content, pinned, source "seed").
const std::vector<Memory>& StarterMemories();

}  // namespace orvi::store
