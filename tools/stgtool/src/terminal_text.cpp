/*
 * Reads byte by byte up to the first one a terminal must not get; empty data passes.
 */
#include "terminal_text.h"

namespace stgtool {

bool IsTerminalText(const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = data[i];
    if (c == 0x7F) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != '\b')
      return false;
  }
  return true;
}

}  // namespace stgtool
