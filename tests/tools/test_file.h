// A small compound file built byte by byte, so that tests can damage exactly one structure.
//
// The layout, version 3 (512-byte sectors) or 4 (4096):
//   directory (1 sector): 0 root, 1 stream "Big" (5000 bytes, regular sectors),
//                         2 storage "Dir", 3 stream "Dir/small" (100 bytes, mini stream)
//   mini FAT (1 sector), mini stream (1 sector: 2 mini sectors), Big's data,
//   then the FAT sectors and, when there are more than 109 of them, DIFAT sectors.
// Root's tree: "Dir" (black) with "Big" (red) on its left; Dir's tree: "small" (black).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace testing_files {

// The setters write straight into the image and check no bounds, so a sector or entry number must
// lie within the structure as built. The lists of sector numbers keep the original layout whatever
// the setters do, which lets a test still find, say, Big's last sector after it has damaged the
// chain.
class TestFile {
 public:
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;
  static constexpr std::uint32_t kEnd = 0xFFFFFFFE;
  static constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
  static constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
  // The same value as kFree, but used for directory links, where it means that there is no such
  // entry.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Above the 4096-byte limit that the header states at 0x38, so this stream lives in regular
  // sectors; kSmallSize is below it and goes to the mini stream.
  static constexpr std::uint64_t kBigSize = 5000;
  static constexpr std::uint64_t kSmallSize = 100;

  // `fat_sectors` FAT sectors are written even when fewer would do, so that a small file
  // can need DIFAT sectors (more than 109).
  explicit TestFile(int version = 3, std::uint32_t fat_sectors = 1)
      : shift_(version == 4 ? 12 : 9), ss_(1u << shift_) {
    // FAT entries per sector, at four bytes each: 128 in version 3, 1024 in version 4.
    const std::uint32_t epss = ss_ / 4;
    dir_ = 0;
    mini_fat_ = 1;
    mini_stream_ = 2;
    std::uint32_t next = 3;
    // Rounds up: 5000 bytes take 10 sectors of 512 or 2 of 4096.
    for (std::uint32_t k = 0; k < (kBigSize + ss_ - 1) / ss_; ++k) big_.push_back(next++);
    for (std::uint32_t k = 0; k < fat_sectors; ++k) fat_.push_back(next++);
    if (fat_sectors > 109) {
      // The last slot of a DIFAT sector links to the next one, so one fewer is left for FAT
      // sectors: 127 or 1023.
      std::uint32_t per = epss - 1;
      for (std::uint32_t k = 0; k < (fat_sectors - 109 + per - 1) / per; ++k)
        difat_.push_back(next++);
    }
    // One block more than there are sectors, because the header takes a full sector's space in
    // front of sector 0, in version 4 too.
    bytes_.assign(std::size_t{ss_} * (next + 1), 0);

    // Header.
    static const std::uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(&bytes_[0], kSig, 8);
    Put16(0x18, 0x3E);
    Put16(0x1A, static_cast<std::uint16_t>(version));
    Put16(0x1C, 0xFFFE);
    Put16(0x1E, static_cast<std::uint16_t>(shift_));
    Put16(0x20, 6);
    // Version 4 counts its directory sectors here; in version 3 the field must be zero.
    Put32(0x28, version == 4 ? 1 : 0);
    Put32(0x2C, fat_sectors);
    Put32(0x30, dir_);
    Put32(0x38, 4096);
    Put32(0x3C, mini_fat_);
    Put32(0x40, 1);
    Put32(0x44, difat_.empty() ? kEnd : difat_[0]);
    Put32(0x48, static_cast<std::uint32_t>(difat_.size()));
    for (std::uint32_t i = 0; i < 109; ++i) Put32(0x4C + 4 * i, i < fat_.size() ? fat_[i] : kFree);
    for (std::size_t d = 0; d < difat_.size(); ++d) {
      for (std::uint32_t k = 0; k + 1 < epss; ++k) {
        // Continues the numbering after the header's 109 slots, so slot 0 of the first DIFAT
        // sector holds fat_[109], the 110th FAT sector.
        std::size_t i = 109 + d * (epss - 1) + k;
        SetDifatSlot(d, k, i < fat_.size() ? fat_[i] : kFree);
      }
      SetDifatSlot(d, epss - 1, d + 1 < difat_.size() ? difat_[d + 1] : kEnd);
    }

    // FAT: everything free, then the chains.
    for (std::uint32_t s = 0; s < fat_sectors * epss; ++s) SetFat(s, kFree);
    SetFat(dir_, kEnd);
    SetFat(mini_fat_, kEnd);
    SetFat(mini_stream_, kEnd);
    for (std::size_t k = 0; k < big_.size(); ++k)
      SetFat(big_[k], k + 1 < big_.size() ? big_[k + 1] : kEnd);
    for (std::uint32_t f : fat_) SetFat(f, kFatSect);
    for (std::uint32_t d : difat_) SetFat(d, kDifSect);

    // Mini FAT: "small" takes mini sectors 0 and 1.
    for (std::uint32_t m = 0; m < epss; ++m) SetMiniFat(m, kFree);
    SetMiniFat(0, 1);
    SetMiniFat(1, kEnd);

    // Directory.
    for (std::uint32_t id = 0; id < ss_ / 128; ++id) {
      // A zero link would point to entry 0, so unused entries need the "none" value as well.
      // Version 3 has 4 entries, none unused; version 4 has 32.
      SetLinks(id, kNone, kNone, kNone);
      Put32(EntryAt(id) + 0x74, 0);
    }
    SetLinks(id_root, kNone, kNone, id_dir);
    // For the root, start and size describe the mini stream: one sector, of which two mini sectors
    // of 64 bytes are in use.
    InitEntry(id_root, u"Root Entry", 5, 1, mini_stream_, 128);
    InitEntry(id_big, u"Big", 2, 0, big_[0], kBigSize);
    InitEntry(id_dir, u"Dir", 1, 1, 0, 0);
    // The start 0 is a mini sector number here, not a sector of the file.
    InitEntry(id_small, u"small", 2, 1, 0, kSmallSize);
    SetLinks(id_dir, id_big, kNone, id_small);
    // Content: recognisable bytes.
    for (std::uint64_t i = 0; i < kBigSize; ++i)
      bytes_[SectorAt(big_[i / ss_]) + i % ss_] = static_cast<std::uint8_t>(i * 7);
    for (std::uint64_t i = 0; i < kSmallSize; ++i)
      bytes_[SectorAt(mini_stream_) + i] = static_cast<std::uint8_t>(i + 1);
  }

  static constexpr std::uint32_t id_root = 0, id_big = 1, id_dir = 2, id_small = 3;

  std::uint32_t sector_size() const { return ss_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint32_t>& big_chain() const { return big_; }
  const std::vector<std::uint32_t>& fat_sectors() const { return fat_; }
  const std::vector<std::uint32_t>& difat_sectors() const { return difat_; }
  std::uint32_t dir_sector() const { return dir_; }
  std::uint32_t mini_fat_sector() const { return mini_fat_; }
  // Worked out from the current size, so it follows a test that resizes the image. The header is
  // left out and a partial last sector is dropped: 7680 / 512 - 1 = 14.
  std::uint32_t sector_count() const { return static_cast<std::uint32_t>(bytes_.size() / ss_ - 1); }

  std::uint32_t Get32(std::size_t offset) const {
    return bytes_[offset] | (bytes_[offset + 1] << 8) | (bytes_[offset + 2] << 16) |
           (std::uint32_t{bytes_[offset + 3]} << 24);
  }
  void Put16(std::size_t offset, std::uint16_t v) {
    bytes_[offset] = static_cast<std::uint8_t>(v);
    bytes_[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void Put64(std::size_t offset, std::uint64_t v) {
    Put32(offset, static_cast<std::uint32_t>(v));
    Put32(offset + 4, static_cast<std::uint32_t>(v >> 32));
  }
  // The 1 skips the header, so sector 0 starts at 512 or 4096.
  std::size_t SectorAt(std::uint32_t s) const { return (std::size_t{s} + 1) * ss_; }
  // The directory is one sector, so id must be below 4 in version 3 and below 32 in version 4.
  std::size_t EntryAt(std::uint32_t id) const { return SectorAt(dir_) + 128 * id; }

  // The quotient picks the FAT sector and the remainder the entry in it. In version 3, sector 130
  // is entry 2 of the second FAT sector.
  void SetFat(std::uint32_t s, std::uint32_t v) {
    Put32(SectorAt(fat_[s / (ss_ / 4)]) + 4 * (s % (ss_ / 4)), v);
  }
  std::uint32_t Fat(std::uint32_t s) const {
    return Get32(SectorAt(fat_[s / (ss_ / 4)]) + 4 * (s % (ss_ / 4)));
  }
  void SetMiniFat(std::uint32_t m, std::uint32_t v) { Put32(SectorAt(mini_fat_) + 4 * m, v); }
  void SetDifatSlot(std::size_t d, std::uint32_t k, std::uint32_t v) {
    Put32(SectorAt(difat_[d]) + 4 * k, v);
  }
  void SetLinks(std::uint32_t id, std::uint32_t left, std::uint32_t right, std::uint32_t child) {
    Put32(EntryAt(id) + 0x44, left);
    Put32(EntryAt(id) + 0x48, right);
    Put32(EntryAt(id) + 0x4C, child);
  }
  // Clears the 64-byte field first so that nothing of a longer old name remains. The length is in
  // bytes and includes the terminator: "Big" gives 8 and an empty name gives 2, so a test that
  // wants 0 must write it afterwards.
  void SetName(std::uint32_t id, const std::u16string& name) {
    std::memset(&bytes_[EntryAt(id)], 0, 64);
    for (std::size_t i = 0; i < name.size() && i < 32; ++i) Put16(EntryAt(id) + 2 * i, name[i]);
    Put16(EntryAt(id) + 0x40, static_cast<std::uint16_t>(2 * (name.size() + 1)));
  }
  void SetType(std::uint32_t id, std::uint8_t type) { bytes_[EntryAt(id) + 0x42] = type; }
  void SetColour(std::uint32_t id, std::uint8_t colour) { bytes_[EntryAt(id) + 0x43] = colour; }
  void SetStart(std::uint32_t id, std::uint32_t start) { Put32(EntryAt(id) + 0x74, start); }
  // Writes all 64 bits in version 3 as well.
  void SetSize(std::uint32_t id, std::uint64_t size) { Put64(EntryAt(id) + 0x78, size); }

  void Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  // Leaves the links alone; the constructor sets them separately.
  void InitEntry(std::uint32_t id, const std::u16string& name, std::uint8_t type,
                 std::uint8_t colour, std::uint32_t start, std::uint64_t size) {
    SetName(id, name);
    SetType(id, type);
    SetColour(id, colour);
    SetStart(id, start);
    SetSize(id, size);
  }

  // Must stay declared before ss_, which is computed from it: members are initialised in the order
  // of declaration.
  std::uint32_t shift_;
  std::uint32_t ss_;
  std::uint32_t dir_, mini_fat_, mini_stream_;
  std::vector<std::uint32_t> big_, fat_, difat_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace testing_files
