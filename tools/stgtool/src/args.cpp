#include "args.h"

#include <algorithm>

namespace stgtool {

bool ParseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& allowed,
               Args* out, std::string* error) {
  auto known = [&](const std::string& f) {
    return f == "--help" || f == "-h" ||
           std::find(allowed.begin(), allowed.end(), f) != allowed.end();
  };
  bool options_done = false;
  for (const std::string& a : argv) {
    if (options_done || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a[1] == '-') {
      if (!known(a)) {
        *error = "unknown option '" + a + "'";
        return false;
      }
      out->flags.insert(a);
    } else {
      for (size_t i = 1; i < a.size(); ++i) {
        std::string f = std::string("-") + a[i];
        if (!known(f)) {
          *error = "unknown option '" + f + "'";
          return false;
        }
        out->flags.insert(f);
      }
    }
  }
  if (out->Has("-h")) out->flags.insert("--help");
  return true;
}

}  // namespace stgtool
