// Installer packages (.msi databases, .msp patches, .mst transforms): how to tell one by its
// root's class, and the names its streams are known by.
//
// An installer package stores most of its stream names compressed into the CJK range so
// that a long name fits the 31-character limit: the stream of the Property table is stored
// as five CJK characters. DecodeInstallerName gives the name tools show ("!Property", the
// '!' marking a table's stream; "Binary.logo" for a stream of the Binary table).
//
// Decoding is not one-to-one: a decoded name can equal another element's stored name (a
// stream really called "!Property") or another decoded name (one differing only in case).
// InstallerDisplayNames keeps the stored name for those, so that each name it gives names
// exactly one element of the storage.
//
//   std::vector<std::u16string> shown = propset::InstallerDisplayNames(stored_names);
//
// Plain functions over plain data; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace propset {

// True for the root CLSIDs of installer databases, patches and transforms.
bool IsInstallerClass(const GUID& clsid);

// The name the stored name `stored` stands for: each character from U+3800 to U+47FF becomes
// two of "0-9A-Za-z._" (the low six bits first), each from U+4800 to U+483F one, U+4840 (which
// marks a table's stream) '!'; every other character stays as it is, so a name without
// those comes back unchanged. The result has at most twice as many characters as `stored`.
std::u16string DecodeInstallerName(std::u16string_view stored);

// True when DecodeInstallerName would change `stored`.
bool IsEncodedInstallerName(std::u16string_view stored);

// For the stored names of the elements of one storage, the names to show, index by index:
// the decoded name, or the stored one where the decoded name is the same element name (by
// StgCompareElementNames, as lookups compare) as another element's stored or decoded name.
// Every name returned is thus a different element name. Takes O(n log n) comparisons.
std::vector<std::u16string> InstallerDisplayNames(const std::vector<std::u16string>& stored);

}  // namespace propset
