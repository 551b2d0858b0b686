// Element names: the format's order (used by every storage's tree and every lookup) and the
// rules a new name must follow.
#pragma once

#include <string>

namespace cf {

// The simple uppercase of one UTF-16 code unit, by a fixed table (Latin-1, Latin
// Extended-A, Greek, Cyrillic); never the locale. Other code units map to themselves.
char16_t SimpleUpper(char16_t c);

// The format's order: a shorter name is less; names of equal length compare code unit by
// code unit after SimpleUpper. Returns <0, 0, >0. Names that compare equal are the same
// name for lookups: two elements of one storage never differ only in case.
int CompareNames(const std::u16string& a, const std::u16string& b);

// True when `name` may be given to a new element: 1 to 31 code units, none of '/', '\\',
// ':' or '!'.
bool IsValidNewName(const std::u16string& name);

}  // namespace cf
