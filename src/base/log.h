#pragma once

#include <exception>
#include <string_view>

namespace orvi::base {

// The service's one log line: "<UTC time> <where>: <what>" on standard error,
// which `orvi start` appends to logs/orvi.log. For failures no caller sees (a
// thread's top, a background loop, a dropped notice). Written with a single
// write so that lines of several threads never interleave. Never throws;
// never pass a secret.
void LogLine(std::string_view where, std::string_view what);

// LogLine of a caught exception: its what() for a std::exception, else
// "unknown failure". Call it inside the catch block.
void LogCaught(std::string_view where);

}  // namespace orvi::base
