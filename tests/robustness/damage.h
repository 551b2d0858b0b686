// Ways to damage a built image (cfb_image.h): each changes a few bytes where the layout says
// a structure lives, so every case in the table states its damage in one line.
#pragma once

#include <cstdint>

#include "cfb_image.h"

namespace robust {

// Directory entry fields.
inline constexpr std::uint32_t kEntryType = 0x42;
inline constexpr std::uint32_t kEntryLeft = 0x44;
inline constexpr std::uint32_t kEntryRight = 0x48;
inline constexpr std::uint32_t kEntryChild = 0x4C;
inline constexpr std::uint32_t kEntryStart = 0x74;
inline constexpr std::uint32_t kEntrySize = 0x78;

// Header fields.
inline constexpr std::uint32_t kHeaderMajorVersion = 0x1A;
inline constexpr std::uint32_t kHeaderSectorShift = 0x1E;
inline constexpr std::uint32_t kHeaderFatSectors = 0x2C;
inline constexpr std::uint32_t kHeaderFirstDifat = 0x44;
inline constexpr std::uint32_t kHeaderDifatSectors = 0x48;

inline std::uint32_t Get32(const Bytes& b, std::uint64_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24;
}
inline void Set32(Bytes& b, std::uint64_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Set64(Bytes& b, std::uint64_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void FlipByte(Image& img, std::uint64_t off) {
  img.bytes[off] ^= 0xFF;
}
inline void Truncate(Image& img, std::uint64_t size) {
  img.bytes.resize(size);
}

inline std::uint64_t FatEntryOffset(const Image& img, std::uint32_t sector) {
  const std::uint32_t per = img.sector_size / 4;
  return img.SectorOffset(img.fat_sectors[sector / per]) + (sector % per) * 4;
}
inline void SetFat(Image& img, std::uint32_t sector, std::uint32_t value) {
  Set32(img.bytes, FatEntryOffset(img, sector), value);
}
inline void SetMiniFat(Image& img, std::uint32_t mini_sector, std::uint32_t value) {
  const std::uint32_t per = img.sector_size / 4;
  Set32(img.bytes,
        img.SectorOffset(img.minifat_sectors[mini_sector / per]) + (mini_sector % per) * 4, value);
}

inline std::uint64_t EntryOffset(const Image& img, std::uint32_t id) {
  const std::uint32_t per = img.sector_size / 128;
  return img.SectorOffset(img.dir_sectors[id / per]) + (id % per) * 128;
}
// Sets a 32-bit field of entry `id` (0 is the root; item i is img.ids[i]).
inline void SetEntry32(Image& img, std::uint32_t id, std::uint32_t field, std::uint32_t v) {
  Set32(img.bytes, EntryOffset(img, id) + field, v);
}
inline void SetEntrySize(Image& img, std::uint32_t id, std::uint64_t size) {
  Set64(img.bytes, EntryOffset(img, id) + kEntrySize, size);
}

}  // namespace robust
