// Element names: the format's order (used by every storage's tree and every lookup) and the
// rule a new name must follow.
#pragma once

#include <string_view>

namespace cf {

// The simple uppercase of one UTF-16 code unit over the whole Basic Multilingual Plane, by
// a table generated from the Unicode Character Database (make_upper_case_table.py); never
// the locale. Code units without an uppercase, surrogate halves included, map to themselves.
char16_t SimpleUpper(char16_t c);

// The format's order: a shorter name is less; names of equal length compare code unit by
// code unit after SimpleUpper. Returns <0, 0, >0. Names that compare equal are the same
// name for lookups: two elements of one storage never differ only in case.
int CompareNames(std::u16string_view a, std::u16string_view b);

// True when `name` can be stored as an element's name: 1 to 31 code units, none of them
// U+0000. The format asks writers to keep '/', '\\', ':' and '!' out of new names, but
// files by other writers hold them, and copying such a file (compact, export and import
// back) must recreate them: that rule belongs to the programs that take names from people.
bool IsValidNewName(std::u16string_view name);

}  // namespace cf
