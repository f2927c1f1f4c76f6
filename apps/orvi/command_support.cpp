/*
 * Holds the steps the subcommands share. The two functions that report catch orvi::Error only,
 * print it and give an empty result, so a caller just tests the result; other exceptions pass
 * through.
 */
#include "command_support.h"

#include <iostream>

#include "base/error.h"
#include "base/text.h"
#include "open_store.h"

namespace orvi::cli {

std::optional<config::Paths> resolvePathsOrReport() {
  try {
    return config::ResolvePaths();
  } catch (const orvi::Error& e) {
    std::cerr << "无法解析主目录: " << e.what() << "\n";
    return std::nullopt;
  }
}

void addAddressFlags(FlagSet& flags, std::string* host, int* port) {
  flags.Text("host", host, "127.0.0.1", "监听地址");
  flags.Int("port", port, 3789, "监听端口");
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  // Only the ends are trimmed, so "a", "" and "b" keep two blanks between them; blank words alone
  // give an empty string.
  return base::TrimSpace(joined);
}

std::unique_ptr<store::Store> openStoreOrReport(const config::Paths& paths,
                                                std::string_view failure_prefix) {
  try {
    return openStore(paths);
  } catch (const orvi::Error& e) {
    std::cerr << failure_prefix << e.what() << "\n";
    return nullptr;
  }
}

}  // namespace orvi::cli
