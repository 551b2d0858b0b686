// Sector allocation tables in memory: SectorTable is one table of 32-bit links (the FAT or
// the mini FAT) with free-entry search, chain building and per-sector dirty marks; Fat adds
// what only the FAT has: where its own sectors are (the DIFAT), loading them, growing the
// table (new FAT and DIFAT sectors) and writing dirty sectors back.
//
// Nothing here decides when to write: the document flushes in the order that keeps the
// file valid. A failed flush leaves the dirty marks set; the document then reloads.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "buffer.h"
#include "chain.h"
#include "file.h"
#include "format.h"
#include "header.h"
#include "status.h"

namespace cf {

// Chain length for BuildChain when the chain ends wherever its ENDOFCHAIN is.
inline constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;

class SectorTable {
 public:
  void Reset(std::uint32_t entries_per_sector);

  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::uint32_t entries_per_sector() const { return per_; }
  std::uint32_t table_sectors() const { return per_ == 0 ? 0 : size() / per_; }

  // Entries past the end read as FREESECT.
  std::uint32_t Get(std::uint32_t i) const { return i < entries_.size() ? entries_[i] : kFreeSect; }
  // Sets entry i (< size()) and marks its table sector dirty.
  void Set(std::uint32_t i, std::uint32_t value);
  // Sets an entry without marking it dirty (normalising what was read).
  void SetClean(std::uint32_t i, std::uint32_t value);

  // Loading a whole table from the file: Reset, then PrepareLoad sizes the table for
  // `sectors` table sectors (clean, contents undefined) and returns its memory, into which
  // the caller reads the on-disk sectors in table order; DecodeLoaded then turns those
  // bytes into entries in place. No second buffer, no growth one sector at a time.
  std::uint8_t* PrepareLoad(std::uint32_t sectors);
  void DecodeLoaded();
  // Appends one table sector of FREESECT entries (dirty); returns its table-sector index.
  std::uint32_t AddTableSector();
  void RemoveLastTableSector();
  // Encodes table sector `idx` into sector_size bytes.
  void EncodeSector(std::uint32_t idx, std::uint8_t* out) const;

  bool IsDirty(std::uint32_t idx) const { return dirty_[idx] != 0; }
  void MarkDirty(std::uint32_t idx) {
    if (!dirty_[idx]) {
      dirty_[idx] = 1;
      dirty_list_.push_back(idx);
    }
  }
  void ClearDirty(std::uint32_t idx) { dirty_[idx] = 0; }
  // The dirty table sectors in ascending order (without scanning the whole table).
  std::vector<std::uint32_t> DirtySectors();
  // The bytes table sector idx had before it was first changed since it was last written
  // (null for a sector added since): what to put back when a flush fails half-way.
  const std::vector<std::uint8_t>* Before(std::uint32_t idx) const {
    auto it = before_.find(idx);
    return it == before_.end() ? nullptr : &it->second;
  }
  void ForgetBefore(std::uint32_t idx) { before_.erase(idx); }
  // Whether Set keeps those bytes (a table that is only written once, at the end of building
  // a new file, has nothing to put back).
  void KeepBefore(bool keep) {
    keep_before_ = keep;
    if (!keep) before_.clear();
  }

  // The first free entry at or after `from` below `limit`; `limit` when there is none.
  std::uint32_t FindFree(std::uint32_t from, std::uint32_t limit) const;
  // The lowest index that may be free (everything below is known to be in use).
  std::uint32_t free_hint() const { return hint_; }
  // Index of the last entry that is not FREESECT, plus one.
  std::uint32_t UsedEnd() const;

  // The last sector e of the run of consecutive links from s (entry i holding i + 1 for
  // s <= i < e), taking at most `max` (>= 1) sectors. The entries are read at addresses
  // known in advance, so the loads overlap; following links one by one waits for each.
  std::uint32_t RunFrom(std::uint32_t s, std::uint32_t max) const {
    std::uint32_t e = s;
    const std::uint32_t end = static_cast<std::uint32_t>(entries_.size());
    while (e - s + 1 < max && e < end && entries_[e] == e + 1) ++e;
    return e;
  }

  // Follows the chain from `start` for `needed` entries (or to its ENDOFCHAIN when needed
  // is kUnknownLength), into *out as runs. Every entry must be below `limit`. kCorrupt when
  // the chain leaves the range, ends early, is longer than `limit` entries (a loop) or
  // visits an entry twice. A chain longer than `needed` is accepted: the extra is ignored.
  Status BuildChain(std::uint32_t start, std::uint32_t needed, std::uint32_t limit,
                    ChainIndex* out) const;

 private:
  // Not zeroed on resize: PrepareLoad's caller reads into it; every other resize fills.
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> entries_;
  std::vector<std::uint8_t> dirty_;        // one per table sector
  std::vector<std::uint32_t> dirty_list_;  // sectors marked since the last DirtySectors
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> before_;
  std::uint32_t per_ = 0;
  mutable std::uint32_t hint_ = 0;
  bool keep_before_ = true;
};

class Fat {
 public:
  // Reads the DIFAT and the FAT of a file whose header is `header` and whose size is
  // `file_size` bytes. Tolerates a DIFAT chain ending in FREESECT or zero padding and the
  // known writer's version-4 count that lists its DIFAT sector as a FAT sector (dropped
  // here, so it is never written over). FAT entries of sectors past the end of the file
  // read as free. kCorrupt for FAT or DIFAT sectors outside the file or listed twice.
  Status Load(File* file, const Header& header, std::uint64_t file_size);
  // An empty table for a new file with this sector shift.
  void InitEmpty(const Header& header);

  SectorTable& table() { return table_; }
  const SectorTable& table() const { return table_; }
  std::uint32_t sector_size() const { return sector_size_; }
  // Sectors that exist in the file (or have been allocated past its end since).
  std::uint32_t file_sectors() const { return file_sectors_; }
  // Limit for chain walks: entries that are both in the table and in the file.
  std::uint32_t chain_limit() const {
    return table_.size() < file_sectors_ ? table_.size() : file_sectors_;
  }

  // Takes one free sector (marked ENDOFCHAIN), preferring `prefer` when it is free, else
  // the lowest free one; grows the table when it is full. kTooLarge beyond the format's
  // limit for this version.
  Status Allocate(std::uint32_t prefer, std::uint32_t* out);

  // Writes dirty FAT sectors, then dirty DIFAT sectors. For each FAT sector written over
  // earlier content, (offset, previous bytes) is appended to *undo.
  Status Flush(File* file, std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>* undo);
  // Puts the FAT/DIFAT layout into the header's fields.
  void FillHeader(Header* header) const;

  const std::vector<std::uint32_t>& fat_sectors() const { return fat_sectors_; }
  const std::vector<std::uint32_t>& difat_sectors() const { return difat_sectors_; }

  // Forgets sectors past `sectors` (after the file was cut there).
  void SetFileSectors(std::uint32_t sectors) { file_sectors_ = sectors; }

 private:
  Status GrowTable();
  bool Allowed(std::uint32_t sector) const;
  void EncodeDifatSector(std::uint32_t k, std::uint8_t* out) const;

  SectorTable table_;
  std::vector<std::uint32_t> fat_sectors_;
  std::vector<std::uint32_t> difat_sectors_;
  std::vector<std::uint8_t> difat_dirty_;
  std::uint32_t sector_size_ = 512;
  std::uint16_t version_ = kVersion3;
  std::uint32_t file_sectors_ = 0;
};

}  // namespace cf
