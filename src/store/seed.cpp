#include "store/seed.h"

namespace orvi::store {

// The mount records, the starter board and the starter memories are not kept
// by this build yet, so a new database starts empty.

void seedDefaultMount(Store& /*store*/, const std::string& /*folder*/) {}

void seedInitialTasks(Store& /*store*/) {}

void seedInitialMemories(Store& /*store*/) {}

}  // namespace orvi::store
