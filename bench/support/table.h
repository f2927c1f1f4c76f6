#pragma once

#include <string>
#include <vector>

namespace orvi::bench {

// A table of figures printed with its columns aligned: a title, the column
// names, then rows of texts. Numbers are formatted by Fixed.
class Table {
 public:
  Table(std::string title, std::vector<std::string> columns);
  void Row(std::vector<std::string> cells);
  // Prints the table to standard output.
  void Print() const;

 private:
  std::string title_;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// `value` with `digits` digits after the point.
std::string Fixed(double value, int digits = 2);

}  // namespace orvi::bench
