#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "flags.h"
#include "store/store.h"

namespace orvi::cli {

// The folders of this user's data; on failure writes the reason as one line
// on standard error and gives nothing (the program then ends with status 1).
std::optional<config::Paths> resolvePathsOrReport();

// The service address flags shared by serve, start, status and web.
void addAddressFlags(FlagSet& flags, std::string* host, int* port);

// The words joined with single blanks and trimmed of Unicode white space: the
// title, instruction or content a subcommand was given.
std::string joinWords(const std::vector<std::string>& words);

// openStore for a subcommand: on failure writes `failure_prefix` and the
// error's message as one line on standard error and gives nullptr.
std::unique_ptr<store::Store> openStoreOrReport(const config::Paths& paths,
                                                std::string_view failure_prefix);

}  // namespace orvi::cli
