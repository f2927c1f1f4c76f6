#include <csignal>

#include "tray_app.h"

int main() {
  // A closed pipe or socket is an error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // The tray reads no host or port options: it always serves the default
  // address.
  orvi::tray::Main({});
}
