#include <csignal>
#include <iostream>

#include "base/error.h"
#include "dispatch.h"

int main(int argc, char** argv) {
  // A closed pipe or socket is an error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return orvi::cli::Main(argc, argv);
  } catch (const orvi::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
