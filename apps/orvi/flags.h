#pragma once

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvi::cli {

// What parsing decided. When `exit_status` holds a value the program ends with
// it: the parser has already written its message and the usage (2 for a bad
// flag, 0 after a help request). Otherwise `args` are the words left after the
// flags.
struct [[nodiscard]] FlagParse {
  std::optional<int> exit_status;
  std::vector<std::string> args;

  bool ok() const { return !exit_status.has_value(); }
};

// The flags of one subcommand, parsed the classic way: "-name" or "--name",
// the value after "=" or as the next word (a switch takes no next word but
// accepts "-name=false"), parsing stops at the first word that is not a flag
// and after a lone "--", and "-h", "-help" or "--help" prints the usage.
//
// The variables given to the definitions are borrowed and must outlive the
// FlagSet; each is set to its default when defined. Not thread-safe.
class FlagSet {
 public:
  // `name` appears in "Usage of <name>:"; messages go to `out`.
  explicit FlagSet(std::string name, std::ostream& out = std::cerr);

  // Defines a text flag, an integer flag and a switch.
  void Text(const std::string& name, std::string* target, std::string default_value,
            std::string usage);
  void Int(const std::string& name, int* target, int default_value, std::string usage);
  void Switch(const std::string& name, bool* target, std::string usage);

  FlagParse Parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and every flag in name order with its type, usage and
  // non-zero default.
  std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::string*, int*, bool*> target;
    std::string usage;
    std::string default_text;  // as written to the usage; empty for a zero default
  };

  // Writes the message and the usage; gives status 2.
  FlagParse fail(const std::string& message);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;
};

}  // namespace orvi::cli
