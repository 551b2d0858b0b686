#include "name_order.h"

#include <algorithm>

namespace cf {
// The engine's case rule for one code unit. Declared here until the engine's public header
// offers its name comparison.
char16_t SimpleUpper(char16_t c);
}  // namespace cf

namespace stgtool {
namespace {

// Upper-cased, then moved so that comparing code units compares code points: surrogates
// (characters above U+FFFF) go after U+E000..U+FFFF.
std::uint32_t Key(char16_t c) {
  std::uint32_t u = cf::SimpleUpper(c);
  if (u >= 0xE000) return u - 0x800;
  if (u >= 0xD800) return u + 0x2000;
  return u;
}

}  // namespace

bool NameBefore(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return Key(x) < Key(y); });
}

std::vector<const Stat*> InNameOrder(const std::vector<Stat>& elements, bool stored) {
  std::vector<const Stat*> order;
  order.reserve(elements.size());
  for (const Stat& e : elements) order.push_back(&e);
  if (!stored) {
    std::stable_sort(order.begin(), order.end(), [](const Stat* a, const Stat* b) {
      return NameBefore(a->pwcsName ? a->pwcsName : u"", b->pwcsName ? b->pwcsName : u"");
    });
  }
  return order;
}

}  // namespace stgtool
