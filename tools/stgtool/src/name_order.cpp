#include "name_order.h"

#include <algorithm>

namespace stgtool {
namespace {

bool IsSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// One code unit against another by the engine's case rule (the file's, as it decides which
// names are equal), in code point order: a surrogate half, part of a character above U+FFFF,
// comes after every other code unit.
int CompareUnits(char16_t x, char16_t y) {
  if (IsSurrogate(x) || IsSurrogate(y)) {
    if (IsSurrogate(x) != IsSurrogate(y)) return IsSurrogate(x) ? 1 : -1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return StgCompareElementNames(std::u16string_view(&x, 1), std::u16string_view(&y, 1));
}

}  // namespace

bool NameBefore(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = a[i], y = b[i];
    if (x == y) continue;
    // Sorting a large storage compares mostly ASCII units, whose upper case needs no table:
    // answered here, the listing of 100,000 names no longer spends most of its time sorting.
    if (x < 0x80 && y < 0x80) {
      const char16_t ux = (x >= u'a' && x <= u'z') ? x - 32 : x;
      const char16_t uy = (y >= u'a' && y <= u'z') ? y - 32 : y;
      if (ux != uy) return ux < uy;
      continue;
    }
    const int c = CompareUnits(x, y);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

std::vector<std::size_t> NameOrder(const std::vector<std::u16string>& names, bool stored) {
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!stored) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return NameBefore(names[a], names[b]); });
  }
  return order;
}

std::vector<const Stat*> InNameOrder(const std::vector<Stat>& elements, bool stored) {
  std::vector<std::u16string> names;
  names.reserve(elements.size());
  for (const Stat& e : elements) names.push_back(e.Name());
  std::vector<const Stat*> order;
  order.reserve(elements.size());
  for (std::size_t i : NameOrder(names, stored)) order.push_back(&elements[i]);
  return order;
}

}  // namespace stgtool
