// Hand-built compound-file images for the robustness tests, made without the engine so that
// a fault in the engine's writer cannot hide the same fault in its reader.
//
// The builder lays a file out as: FAT sectors, DIFAT sectors, directory, mini FAT, mini
// stream, then each regular stream in contiguous sectors. Each storage's elements form a
// balanced tree coloured as a valid red-black tree. The layout is returned with the bytes,
// so the damage helpers (damage.h) can find the sector or entry to break.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace robust {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;  // "the root" as a parent; NOSTREAM

struct Item {
  std::uint32_t parent = kNone;  // index of the parent item, or kNone for the root
  std::u16string name;
  bool storage = false;
  std::string data;  // streams
};

struct Image {
  Bytes bytes;
  std::uint16_t version = 3;
  std::uint32_t sector_size = 512;
  std::vector<std::uint32_t> fat_sectors;
  std::vector<std::uint32_t> difat_sectors;
  std::vector<std::uint32_t> dir_sectors;
  std::vector<std::uint32_t> minifat_sectors;
  std::vector<std::uint32_t> ministream_sectors;
  // Per item: its directory entry id and its chain (regular sectors, or mini sectors for
  // streams below 4096 bytes; empty for storages and empty streams).
  std::vector<std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> chains;
  std::vector<bool> in_mini;

  std::uint64_t SectorOffset(std::uint32_t s) const { return (std::uint64_t{s} + 1) * sector_size; }
};

// Lays out `items` (parents before their children) as a compound file of `version` 3 or 4.
Image Build(const std::vector<Item>& items, std::uint16_t version = 3);

// A small file most damage cases start from (see the .cpp for its contents).
std::vector<Item> SmallTree();

}  // namespace robust
