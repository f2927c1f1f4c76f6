/*
 * Swaps the running process for the service program in the folder of the current executable. After
 * a successful execv control does not come back, so both returns are failures, already reported.
 */
#include "service_program.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>

#include "base/programs.h"

namespace orvi::cli {

int ExecService(char** argv) {
  std::error_code ec;
  // Beside the executable itself, wherever the link on PATH points from.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "服务启动失败: cannot find the running program's executable\n";
    return 1;
  }
  const std::string program = (self.parent_path() / kServiceProgram).string();
  // Flushed first, because execv discards output still held in this process's buffers.
  std::cout.flush();
  std::cerr.flush();
  ::execv(program.c_str(), argv);
  std::cerr << "服务启动失败: cannot start \"" << program << "\": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace orvi::cli
