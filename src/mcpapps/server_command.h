#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::mcpapps {

// How a built-in app's outside MCP server is started: its own program when
// that is installed, else through npx, which fetches the package on first
// use. Reads the file system only; any thread.

struct ServerCommand {
  std::string Command;
  std::vector<std::string> Args;
  // False when neither the program nor npx was found; Command is then the
  // bare "npx", which cannot start.
  bool Available = false;
};

// npx: what mcpclient::ResolveBin finds when it is a file (not a folder),
// else the first npx along PATH; none when neither finds it.
std::optional<std::string> ResolveNpxBinary();

// The installed `program` (found by mcpclient::ResolveBin) with no
// arguments; else npx with "-y" and `package`.
ServerCommand ResolveServerCommand(std::string_view program, std::string_view package);

}  // namespace orvi::mcpapps
