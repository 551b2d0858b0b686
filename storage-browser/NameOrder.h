// The order of element names in the tree: locale-aware and case-distinguishing ("apple"
// before "Banana", "apple" before "Apple"), by one fixed collation (English, United States)
// so that the order does not depend on the locale the program runs in; two names the
// collation holds equal (it passes over control characters) are ordered by their character
// codes, so that distinct names never tie.
#pragma once

#include <QString>
#include <string>

// Negative, zero or positive as `a` comes before, with or after `b`.
int NameCollation(const QString& a, const QString& b);

// The same order for names given as bytes in the locale's encoding (as the library gives
// them). Names of printable ASCII alone, the usual case, are compared from a table that the
// collation itself gives for those characters, without decoding; any other pair goes
// through NameCollation above.
int NameCollationOfBytes(const std::string& a, const std::string& b);
// The same, for callers that know already whether each name is printable ASCII alone.
int NameCollationOfBytes(const std::string& a, bool aAscii, const std::string& b, bool bAscii);
// True when every byte of `name` is printable ASCII (0x20 to 0x7E).
bool IsPrintableAscii(const std::string& name);
