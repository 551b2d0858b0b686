// A small command-line parser: flags (-l, --json) anywhere before "--", the rest positional.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace stgtool {

struct Args {
  std::set<std::string> flags;  // as written: "-l", "--json"
  std::vector<std::string> positional;
  bool Has(std::string_view flag) const { return flags.count(std::string(flag)) != 0; }
};

// Parses `argv` against the flags a command accepts. Short flags may be combined ("-pr").
// "--help" and "-h" are always accepted. On a usage error returns false and sets *error.
bool ParseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& allowed,
               Args* out, std::string* error);

}  // namespace stgtool
