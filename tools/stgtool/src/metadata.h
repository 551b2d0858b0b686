// The facts of a compound file that a folder of files cannot hold, which export writes
// beside the content and import reads back: each element's class (CLSID), state bits and
// times, the root's included. Listing every element also tells import which names came
// from a file (those may hold characters a new name may not).
//
// The file is .stgtool-metadata at the top of the exported folder, UTF-8 text:
//
//   stgtool metadata 1
//   PATH<TAB>KIND<TAB>CLSID<TAB>STATE-BITS<TAB>CTIME<TAB>MTIME
//   ...
//
// one line per element, the root ("/") first. PATH is the element's path as stgtool writes
// it (escaped names joined by '/'); KIND is "storage" or "stream"; CLSID is written
// 00000000-0000-0000-0000-000000000000; STATE-BITS is 0x and eight hexadecimal digits;
// the times are FILETIME ticks (100 ns since 1601-01-01 UTC) in decimal, 0 for none. Lines
// that begin with '#' are comments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compound-file/storage.h"

namespace stgtool {

inline constexpr char kMetadataFile[] = ".stgtool-metadata";

struct ElementFacts {
  bool storage = false;
  CLSID clsid;
  std::uint32_t state_bits = 0;
  FILETIME ctime;
  FILETIME mtime;
};

// Keyed by the exact names of the element's path (the root: no names).
using Metadata = std::map<std::vector<std::u16string>, ElementFacts>;

// The first line of the file, with its line break.
std::string MetadataHeader();
// The line of element `path` (kind from s.type), with its line break.
std::string MetadataLine(const std::vector<std::u16string>& path, const STATSTG& s);
// Reads a whole file; false with *error ("line 3: ...") when it is not one.
bool ParseMetadata(const std::string& text, Metadata* out, std::string* error);

}  // namespace stgtool
