#include <csignal>
#include <iostream>

#include "base/error.h"
#include "service_program.h"

// The service program that `orvi serve` replaces itself with.
int main(int argc, char** argv) {
  // A closed pipe or socket is an error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return orvi::cli::ServiceMain(argc, argv);
  } catch (const orvi::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
