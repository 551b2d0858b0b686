// One directory entry: its fields in memory, and the codec between them and the 128 bytes
// on disk. Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <string>

#include "format.h"

namespace cf {

// Fields ordered largest first, so no padding is needed: a directory may hold millions.
struct DirEntry {
  std::u16string name;
  std::uint64_t ctime = 0;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;  // version 3: the low 32 bits only
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  std::uint32_t state_bits = 0;
  std::uint32_t start = 0;
  std::uint8_t clsid[16] = {};
  std::uint8_t type = kTypeUnused;
  std::uint8_t color = kBlack;

  bool is_storage() const { return type == kTypeStorage || type == kTypeRoot; }
};

// Decodes kDirEntrySize bytes. Names are cut at 31 code units or at their first zero; a
// version-3 size keeps its low 32 bits (old writers left garbage in the high half).
void DecodeEntry(const std::uint8_t* p, std::uint16_t version, DirEntry* e);
// Encodes an entry into kDirEntrySize bytes; an unused entry becomes all zero with its ids
// NOSTREAM.
void EncodeEntry(const DirEntry& e, std::uint16_t version, std::uint8_t* p);
void EncodeUnused(std::uint8_t* p);

}  // namespace cf
