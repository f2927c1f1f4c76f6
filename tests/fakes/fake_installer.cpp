// An installer for the updater's tests, served as the download. When
// started it appends one line {"pid":N,"argv":[...]} to the file named by
// ORVI_FAKE_INSTALLER_RECORD and ends; ORVI_FAKE_INSTALLER_EXIT sets its exit
// status (default 0).
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  if (const char* record = std::getenv("ORVI_FAKE_INSTALLER_RECORD"); record != nullptr) {
    const std::string line =
        nlohmann::ordered_json{{"pid", static_cast<int>(::getpid())}, {"argv", args}}.dump() + "\n";
    const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One write, so that lines of several runs never mix.
      [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const char* exit_status = std::getenv("ORVI_FAKE_INSTALLER_EXIT");
  return exit_status == nullptr ? 0 : std::atoi(exit_status);
}
