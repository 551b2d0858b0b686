/*
 * Orders names without regard to case, through a two-step table lookup, and checks new ones; the
 * global function at the end gives callers the same order.
 */
#include "names.h"

#include <cstdint>

#include "format.h"

namespace cf {
namespace {

#include "upper_case_table.inc"

}  // namespace

char16_t SimpleUpper(char16_t c) {
  const unsigned block = kUpperBlock[c >> kUpperBlockBits];
  const unsigned at = (block << kUpperBlockBits) | (c & ((1u << kUpperBlockBits) - 1));
  // The cast keeps the low 16 bits, so a delta of -32 or 0xFFE0 takes 0x61 to 0x41.
  return static_cast<char16_t>(c + kUpperDelta[at]);
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    // A mixed pair needs the table: U+017F uppercases to 'S', so it equals 's'.
    if (x < 0x80 && y < 0x80) {  // ASCII fast path
      if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 0x20);
      if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 0x20);
    } else {
      x = SimpleUpper(x);
      y = SimpleUpper(y);
    }
    // Uppercase values decide: 'a' (as 0x41) sorts before '_' (0x5F).
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsValidNewName(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxNameChars &&
         name.find(u'\0') == std::u16string_view::npos;
}

}  // namespace cf

int StgCompareElementNames(std::u16string_view a, std::u16string_view b) {
  return cf::CompareNames(a, b);
}
