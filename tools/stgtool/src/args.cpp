#include "args.h"

#include <algorithm>

namespace stgtool {

bool ParseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& allowed,
               Args* out, std::string* error) {
  auto listed = [&](const std::string& f) {
    return std::find(allowed.begin(), allowed.end(), f) != allowed.end();
  };
  const bool own_h = listed("-h");
  auto known = [&](const std::string& f) {
    return f == "--help" || (f == "-h" && !own_h) || listed(f);
  };
  bool options_done = false;
  for (size_t k = 0; k < argv.size(); ++k) {
    const std::string& a = argv[k];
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
        if (listed(f + "=")) {
          // The rest of the word is the value, else the next word.
          if (i + 1 < a.size()) {
            out->values[f] = a.substr(i + 1);
          } else if (k + 1 < argv.size()) {
            out->values[f] = argv[++k];
          } else {
            *error = "option '" + f + "' needs a value";
            return false;
          }
          break;
        }
        if (!known(f)) {
          *error = "unknown option '" + f + "'";
          return false;
        }
        out->flags.insert(f);
      }
    }
  }
  if (out->Has("-h") && !own_h) out->flags.insert("--help");
  return true;
}

}  // namespace stgtool
