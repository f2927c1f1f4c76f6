#pragma once

namespace orvi::cli {

// The program entry: resolves the home-folder layout, runs the subcommand the
// first argument names (no argument: web; an unknown word without a leading
// dash: an assistant command with every word) and returns the exit status.
// Throws orvi::Error only for failures no subcommand reports itself.
int Main(int argc, char** argv);

}  // namespace orvi::cli
