// Plays xdg-open: appends its arguments, joined by blanks, as one line to the
// file named by ORVI_FAKE_XDG_OPEN_RECORD, and exits 0.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* record = std::getenv("ORVI_FAKE_XDG_OPEN_RECORD");
  if (record == nullptr || record[0] == '\0') return 0;
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
  // One write, so lines of fakes started at once never interleave.
  const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written ? 0 : 1;
}
