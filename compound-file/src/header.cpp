/*
 * Translates the 512-byte header between its on-disk bytes and a Header value. Decoding copies the
 * fields out first and then judges them, while encoding checks nothing and writes what it is
 * given. Both directions rely on the same offsets, so a field added to one must be added to the
 * other.
 */
#include "header.h"

#include <cstring>

#include "byte_order.h"

namespace cf {

// `*out` is assigned only after the last check, so a refused header leaves the caller's value as
// it was.
Status DecodeHeader(const std::uint8_t* data, std::size_t size, Header* out) {
  if (data == nullptr || size < kHeaderSize) return Status::kInvalidHeader;
  if (std::memcmp(data + kHdrSignature, kSignature, sizeof(kSignature)) != 0)
    return Status::kInvalidHeader;
  Header h;
  std::memcpy(h.clsid, data + kHdrClsid, sizeof(h.clsid));
  h.minor_version = Load16(data + kHdrMinorVersion);
  h.major_version = Load16(data + kHdrMajorVersion);
  h.byte_order = Load16(data + kHdrByteOrder);
  h.sector_shift = Load16(data + kHdrSectorShift);
  h.mini_sector_shift = Load16(data + kHdrMiniSectorShift);
  std::memcpy(h.reserved, data + kHdrReserved, sizeof(h.reserved));
  h.num_dir_sectors = Load32(data + kHdrNumDirSectors);
  h.num_fat_sectors = Load32(data + kHdrNumFatSectors);
  h.first_dir_sector = Load32(data + kHdrFirstDirSector);
  h.transaction_signature = Load32(data + kHdrTransactionSignature);
  h.mini_stream_cutoff = Load32(data + kHdrMiniStreamCutoff);
  h.first_mini_fat_sector = Load32(data + kHdrFirstMiniFatSector);
  h.num_mini_fat_sectors = Load32(data + kHdrNumMiniFatSectors);
  h.first_difat_sector = Load32(data + kHdrFirstDifatSector);
  h.num_difat_sectors = Load32(data + kHdrNumDifatSectors);
  // The last entry ends at 0x4C + 4 * 109 = 512, exactly kHeaderSize, so the size check above
  // covers this loop too.
  for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i)
    h.difat[i] = Load32(data + kHdrDifat + 4 * i);

  // The version fixes the sector shift: 3 goes with 9 (1 << 9 = 512 bytes), 4 with 12 (4096).
  // Sector numbers and counts pass through unchecked, so a caller must test their range before
  // using them.
  if (h.byte_order != kByteOrderMark) return Status::kInvalidHeader;
  if (h.major_version == kVersion3) {
    if (h.sector_shift != kSectorShift3) return Status::kInvalidHeader;
  } else if (h.major_version == kVersion4) {
    if (h.sector_shift != kSectorShift4) return Status::kInvalidHeader;
  } else {
    return Status::kInvalidHeader;
  }
  if (h.mini_sector_shift != kMiniSectorShift) return Status::kInvalidHeader;
  if (h.mini_stream_cutoff != kMiniStreamCutoff) return Status::kInvalidHeader;
  *out = h;
  return Status::kOk;
}

// `out` is a plain pointer despite its array bound, so the caller must provide 512 bytes. Version
// 4 gets no more than that: the padding of its first sector is not written here.
void EncodeHeader(const Header& h, std::uint8_t out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  // Taken from the constant, since Header keeps no signature.
  std::memcpy(out + kHdrSignature, kSignature, sizeof(kSignature));
  std::memcpy(out + kHdrClsid, h.clsid, sizeof(h.clsid));
  Store16(out + kHdrMinorVersion, h.minor_version);
  Store16(out + kHdrMajorVersion, h.major_version);
  Store16(out + kHdrByteOrder, h.byte_order);
  Store16(out + kHdrSectorShift, h.sector_shift);
  Store16(out + kHdrMiniSectorShift, h.mini_sector_shift);
  std::memcpy(out + kHdrReserved, h.reserved, sizeof(h.reserved));
  Store32(out + kHdrNumDirSectors, h.num_dir_sectors);
  Store32(out + kHdrNumFatSectors, h.num_fat_sectors);
  Store32(out + kHdrFirstDirSector, h.first_dir_sector);
  Store32(out + kHdrTransactionSignature, h.transaction_signature);
  Store32(out + kHdrMiniStreamCutoff, h.mini_stream_cutoff);
  Store32(out + kHdrFirstMiniFatSector, h.first_mini_fat_sector);
  Store32(out + kHdrNumMiniFatSectors, h.num_mini_fat_sectors);
  Store32(out + kHdrFirstDifatSector, h.first_difat_sector);
  Store32(out + kHdrNumDifatSectors, h.num_difat_sectors);
  for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i)
    Store32(out + kHdrDifat + 4 * i, h.difat[i]);
}

// The values are Header's own defaults, so changing a default there changes what this returns.
Header NewVersion3Header() {
  return Header();
}

}  // namespace cf
