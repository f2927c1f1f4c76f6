/*
 * Picks the command line that starts an outside server by looking at the file system: first the
 * program itself, then npx.
 */
#include "mcpapps/server_command.h"

#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "mcpclient/tool_launch.h"

namespace orvi::mcpapps {
namespace {

// The error_code overloads do not throw for a path that cannot be examined; exists then gives
// false, and the path counts as not found.
bool isFileNotFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::string> ResolveNpxBinary() {
  const std::string resolved = mcpclient::ResolveBin("npx");
  if (isFileNotFolder(resolved)) return resolved;
  return base::FindProgram("npx");
}

ServerCommand ResolveServerCommand(std::string_view program, std::string_view package) {
  const std::string own = mcpclient::ResolveBin(program);
  if (isFileNotFolder(own)) return {own, {}, true};
  const std::vector<std::string> npx_args = {"-y", std::string(package)};
  if (std::optional<std::string> npx = ResolveNpxBinary()) return {*npx, npx_args, true};
  return {"npx", npx_args, false};
}

}  // namespace orvi::mcpapps
