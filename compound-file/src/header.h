// The 512-byte compound-file header: decode with the checks that decide whether a file is a
// compound file at all, and encode. Pure functions over a byte buffer; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"
#include "status.h"

namespace cf {

struct Header {
  std::uint8_t clsid[16] = {};
  std::uint16_t minor_version = kMinorVersion;
  std::uint16_t major_version = kVersion3;
  std::uint16_t byte_order = kByteOrderMark;
  std::uint16_t sector_shift = kSectorShift3;
  std::uint16_t mini_sector_shift = kMiniSectorShift;
  std::uint8_t reserved[6] = {};
  std::uint32_t num_dir_sectors = 0;  // only meaningful in version 4
  std::uint32_t num_fat_sectors = 0;
  std::uint32_t first_dir_sector = kEndOfChain;
  std::uint32_t transaction_signature = 0;
  std::uint32_t mini_stream_cutoff = kMiniStreamCutoff;
  std::uint32_t first_mini_fat_sector = kEndOfChain;
  std::uint32_t num_mini_fat_sectors = 0;
  std::uint32_t first_difat_sector = kEndOfChain;
  std::uint32_t num_difat_sectors = 0;
  std::uint32_t difat[kHeaderDifatEntries];  // first FAT sector numbers; unused FREESECT

  Header() {
    for (std::uint32_t& d : difat) d = kFreeSect;
  }
  std::uint32_t sector_size() const { return 1u << sector_shift; }
  // FAT entries (or mini FAT entries) held by one sector.
  std::uint32_t entries_per_sector() const { return sector_size() / 4; }
};

// Decodes the first `size` bytes of a file. Gives kInvalidHeader when the bytes are not the
// header of a compound file this engine can read: fewer than 512 bytes, wrong signature or
// byte order, a major version other than 3 or 4, a sector shift that does not belong to the
// version (9 for 3, 12 for 4), a mini sector shift other than 6 or a mini stream cutoff
// other than 4096. Everything else (odd minor version, non-zero CLSID or transaction
// signature, counts that do not fit the file) is left for the reader of the tables to
// judge. *out is written only on kOk.
Status DecodeHeader(const std::uint8_t* data, std::size_t size, Header* out);

// Writes the 512 header bytes.
void EncodeHeader(const Header& header, std::uint8_t out[kHeaderSize]);

// The header of a new, empty version-3 file (before any sector exists).
Header NewVersion3Header();

}  // namespace cf
