/*
 * Both entry points first look for a control character and turn to ShellForm only when there is
 * one. Bytes from 0x80 up do not count as control characters, so UTF-8 passes unchanged.
 */
#include "quoting.h"

namespace stgtool {
namespace {

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text)
    if (IsControl(c)) return true;
  return false;
}

// Printable runs in '...', control characters in $'...', a quote as \'.
std::string ShellForm(std::string_view text) {
  enum class In { kNothing, kQuotes, kDollar } in = In::kNothing;
  std::string out;
  // Closes the open run before it starts another; both kinds end with the same quote. Asking for
  // the current kind adds nothing, so neighbouring characters share one run.
  auto enter = [&](In next) {
    if (in == next) return;
    if (in != In::kNothing) out += '\'';
    if (next == In::kQuotes) out += '\'';
    if (next == In::kDollar) out += "$'";
    in = next;
  };
  for (unsigned char c : text) {
    if (IsControl(c)) {
      enter(In::kDollar);
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        // Three octal digits, leading zeros kept: 0x1B gives 0, 3 and 3, written \033.
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
      }
    } else if (c == '\'') {
      enter(In::kNothing);
      out += "\\'";
    } else {
      enter(In::kQuotes);
      out += static_cast<char>(c);
    }
  }
  enter(In::kNothing);
  return out;
}

}  // namespace

std::string Quoted(std::string_view text) {
  if (HasControl(text)) return ShellForm(text);
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

std::string ShownFile(std::string_view name) {
  return HasControl(name) ? ShellForm(name) : std::string(name);
}

}  // namespace stgtool
