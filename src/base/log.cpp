#include "base/log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "base/time.h"

namespace orvi::base {

void LogLine(std::string_view where, std::string_view what) {
  try {
    std::string line = NowISO();
    line += ' ';
    line += where;
    line += ": ";
    line += what;
    // One line per call: a message's own line breaks would read as more lines.
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // standard error is gone; there is nowhere else to say it
      }
    }
  } catch (...) {
    // Out of memory while building the line: the line is dropped, as a full
    // disk would drop it.
  }
}

void LogCaught(std::string_view where) {
  const std::exception_ptr caught = std::current_exception();
  if (!caught) {
    LogLine(where, "unknown failure");
    return;
  }
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    LogLine(where, e.what());
  } catch (...) {
    LogLine(where, "unknown failure");
  }
}

}  // namespace orvi::base
