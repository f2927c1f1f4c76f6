#pragma once

namespace orvi {

// The service program that `orvi serve` replaces itself with, installed
// beside the command line: only it links the HTTP server, whose libraries
// every other subcommand would otherwise load at each start. It runs with
// orvi's own arguments, "serve" first.
inline constexpr const char kServiceProgram[] = "orvi-service";
// The command line, which the service program stands in for.
inline constexpr const char kCommandLineProgram[] = "orvi";

}  // namespace orvi
