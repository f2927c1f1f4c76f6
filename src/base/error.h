#pragma once

#include <stdexcept>
#include <string>

namespace orvi {

// The base of every failure the system reports. what() is the finished
// user-facing sentence, shown unchanged.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvi
