/*
 * Collects rows of text and prints them in columns, each as wide as its longest cell or heading,
 * which is why nothing is printed until Print has seen the rows.
 */
#include "support/table.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace orvi::bench {

Table::Table(std::string title, std::vector<std::string> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::Row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
}

void Table::Print() const {
  std::vector<std::size_t> widths;
  for (const std::string& c : columns_) widths.push_back(c.size());
  for (const auto& row : rows_) {
    // Cells beyond the last heading are ignored here and in line(), while a short row is filled up
    // with blanks.
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < cells.size() ? cells[i] : "";
      // The first column (a name) on the left, figures on the right.
      if (i == 0) {
        out += cell + std::string(widths[i] - cell.size(), ' ');
      } else {
        // The width covers each printed cell, so the subtraction cannot wrap: in a column 5 wide,
        // "ms" gets 3 spaces.
        out += "  " + std::string(widths[i] - cell.size(), ' ') + cell;
      }
    }
    std::cout << out << "\n";
  };
  std::cout << "\n" << title_ << "\n";
  line(columns_);
  for (const auto& row : rows_) line(row);
  std::cout << std::flush;
}

std::string Fixed(double value, int digits) {
  // snprintf cuts text that would not fit; 2.346 with 2 digits gives 2.35.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

}  // namespace orvi::bench
