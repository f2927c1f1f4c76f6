#pragma once

namespace orvi::cli {

// `orvi serve` runs in a program of its own, installed beside orvi
// (kServiceProgram in base/programs.h): only it links the HTTP server and,
// through it, the TLS libraries, whose loading and set-up every other
// subcommand would otherwise pay for at each start.

// In orvi: replaces this process with the service program, passing `argv`
// (orvi's own, "serve" and the flags) unchanged, so that the pid, the
// environment, the open descriptors, the signals and the exit status stay
// those of `orvi serve`. Returns 1 only after reporting why the service
// program could not be started.
int ExecService(char** argv);

// The service program's entry: `argv[1]` is "serve" and the rest are serve's
// flags; runs the whole service in the foreground until a signal ends it.
int ServiceMain(int argc, char** argv);

}  // namespace orvi::cli
