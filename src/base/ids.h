#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::base {

// The cryptographic random source failed.
class RandomError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// `n` bytes from the system's cryptographic random source. Throws RandomError.
std::string RandomBytes(std::size_t n);

// `n` random bytes as 2n lower-case hexadecimal digits. Throws RandomError.
std::string RandomHex(std::size_t n);

// Lower-case hexadecimal of the bytes, high half first.
std::string HexEncode(std::string_view bytes);

// A record id: `prefix`, the current Unix time in milliseconds in lower-case
// hexadecimal without leading zeros, "_", and 8 hexadecimal digits from 4
// random bytes. GenID("t_") is a task id. Throws RandomError.
std::string GenID(std::string_view prefix = "t_");

}  // namespace orvi::base
