/*
 * Sorts a command's words into flags, option values and positional arguments, guided by the list
 * of options the command allows. An entry that ends in "=" takes a value; one without is a plain
 * flag. Parsing stops at the first error, and what was stored before it stays in the result.
 */
#include "args.h"

#include <algorithm>

#include "quoting.h"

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
  // Gives the option `name` its value: `rest` (what follows it in its word) when there is
  // any, else the next word, which it takes.
  size_t k = 0;
  auto take_value = [&](const std::string& name, const std::string& rest) {
    if (!rest.empty()) {
      out->values[name] = rest;
    } else if (k + 1 < argv.size()) {
      // Takes the next word even if it starts with '-'. Advancing the shared k keeps the main loop
      // from reading that word again.
      out->values[name] = argv[++k];
    } else {
      *error = "option " + Quoted(name) + " needs a value";
      return false;
    }
    return true;
  };
  bool options_done = false;
  for (; k < argv.size(); ++k) {
    const std::string& a = argv[k];
    // A single "-" is shorter than two characters and so counts as positional.
    if (options_done || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (listed(name + "=")) {
        // "--wait=5" or "--wait 5"; "--wait=" is an empty value.
        if (eq != std::string::npos) {
          out->values[name] = a.substr(eq + 1);
        } else if (!take_value(name, std::string())) {
          return false;
        }
        continue;
      }
      // Looks up the whole word, so a plain flag with "=x" attached is unknown.
      if (!known(a)) {
        *error = "unknown option " + Quoted(a);
        return false;
      }
      out->flags.insert(a);
    } else {
      for (size_t i = 1; i < a.size(); ++i) {
        std::string f = std::string("-") + a[i];
        // Once a letter takes a value, the rest of the word belongs to it: with "o=" listed as
        // "-o=", "-ab5" is read letter by letter but "-ao5" gives -o the value 5.
        if (listed(f + "=")) {
          if (!take_value(f, a.substr(i + 1))) return false;
          break;
        }
        if (!known(f)) {
          *error = "unknown option " + Quoted(f);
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
