// The tray program as the tests start it: the same program, on the port given
// as the only argument (0 picks a free one, which the menu's first item
// shows), so that tests running at once never meet on the default port.
#include <csignal>
#include <cstdlib>
#include <string>

#include "orvi-tray/tray_app.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  orvi::tray::TrayOptions options;
  options.address.port = argc > 1 ? std::atoi(argv[1]) : 0;
  orvi::tray::Main(options);
}
