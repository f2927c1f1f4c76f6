#pragma once

#include <string>
#include <string_view>

namespace orvi::store {

// The source link a new task of `sector` gets when it names none: a page of
// the default material folder ("/mounts/tormel/...") for the seven business
// sectors of the starter list, empty for "个人事务" and for every other name
// (compared exactly).
std::string DefaultSourceLink(std::string_view sector);

}  // namespace orvi::store
