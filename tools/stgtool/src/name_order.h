// The order in which ls, tree and props show a storage's elements: alphabetical by the
// names' upper-cased form under the engine's case rule (the same rule that decides which
// names are equal), whatever the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

namespace stgtool {

// True when `a` comes before `b`: code point by code point after upper-casing.
bool NameBefore(std::u16string_view a, std::u16string_view b);

// The indexes of `names` in that order (in their stored order when `stored` is true); names
// that compare equal keep their stored order.
std::vector<std::size_t> NameOrder(const std::vector<std::u16string>& names, bool stored = false);

// The elements in the order of their names, as NameOrder gives it.
std::vector<const Stat*> InNameOrder(const std::vector<Stat>& elements, bool stored = false);

}  // namespace stgtool
