// A small command-line parser: flags (-l, --json) and options with a value (-n 16, -n16,
// --wait 5, --wait=5) anywhere before "--", the rest positional.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace stgtool {

struct Args {
  std::set<std::string> flags;                // as written: "-l", "--json"
  std::map<std::string, std::string> values;  // options with a value: "-n" -> "16"
  std::vector<std::string> positional;
  bool Has(std::string_view flag) const { return flags.count(std::string(flag)) != 0; }
};

// Parses `argv` against the flags a command accepts; an entry ending in '=' ("-n=",
// "--wait=") is an option that takes a value, given in the same word ("-n16", "--wait=5")
// or the next one. Short flags may be combined ("-pr", "-ln 16"); the last of an option
// given twice counts.
// "--help" is always accepted, and "-h" too unless the command has a flag -h of its own.
// On a usage error returns false and sets *error.
bool ParseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& allowed,
               Args* out, std::string* error);

}  // namespace stgtool
