// Sector allocation tables in memory: SectorTable is one table of 32-bit links (the FAT or
// the mini FAT) with free-entry search, chain building, per-sector dirty marks and undo;
// Fat adds what only the FAT has: where its own sectors are (the DIFAT), loading them,
// growing the table (new FAT and DIFAT sectors) and moving its sectors.
//
// Nothing here writes to the file or decides where a changed table sector goes: the
// document's commit does (see unit.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "buffer.h"
#include "chain.h"
#include "file.h"
#include "format.h"
#include "header.h"
#include "status.h"
#include "undo.h"

namespace cf {

// Chain length for BuildChain when the chain ends wherever its ENDOFCHAIN is.
inline constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;

// Where a run of consecutive sectors ends in a table of links: the first entry i in
// [from, stop) that does not hold i + 1, or stop. `table[0]` is entry `base`. A directory
// or a mini stream of megabytes is one run of tens of thousands of entries, so they are
// compared a block at a time, in a loop the compiler turns into vector compares.
inline constexpr std::uint32_t kScanBlock = 32;
inline std::uint32_t EndOfRun(const std::uint32_t* table, std::uint32_t base, std::uint32_t from,
                              std::uint32_t stop) {
  std::uint32_t x = from;
  while (x < stop && stop - x >= kScanBlock) {
    const std::uint32_t* p = table + (x - base);
    std::uint32_t differ = 0;
    for (std::uint32_t j = 0; j < kScanBlock; ++j) differ |= p[j] ^ (x + 1 + j);
    if (differ != 0) break;
    x += kScanBlock;
  }
  while (x < stop && table[x - base] == x + 1) ++x;
  return x;
}

// Follows a chain from `start` for `needed` sectors (or to its ENDOFCHAIN when needed is
// kUnknownLength), into *out as runs, with the checks SectorTable::BuildChain states;
// `limit` must not exceed the table. The table is reached through `links`, which may read
// it as it goes: links.Run(s, max, &e) gives the last sector e of the run of consecutive
// links from s (at most max sectors), links.Next(e, &next) the entry of e; a failure of
// either ends the walk with it.
template <typename Links>
Status WalkChain(Links&& links, std::uint32_t start, std::uint32_t needed, std::uint32_t limit,
                 ChainIndex* out) {
  out->Clear();
  if (needed == 0) return Status::kOk;
  if (needed != kUnknownLength && needed > limit) return Corrupt(Check::kStreamPastEnd);
  // At most this many sectors; more means a loop (longer than the table).
  const std::uint32_t cap = needed == kUnknownLength ? limit : needed;
  std::uint32_t s = start;
  for (;;) {
    if (needed == kUnknownLength && s == kEndOfChain && out->length() > 0) break;
    if (s >= limit) return Corrupt(s > kMaxRegSect ? Check::kChainShort : Check::kChainPastEnd);
    if (out->length() >= limit) return Corrupt(Check::kChainLoop);  // longer than the table
    // A run of consecutive sectors at once, within the table and the length wanted.
    std::uint32_t e = s;
    CF_RETURN_IF_ERROR(links.Run(s, std::min(cap - out->length(), limit - s), &e));
    out->AppendRun(s, e - s + 1);
    if (needed != kUnknownLength && out->length() == needed) break;
    std::uint32_t next = 0;
    CF_RETURN_IF_ERROR(links.Next(e, &next));
    if (needed == kUnknownLength && next > kMaxRegSect) {
      // ENDOFCHAIN is the proper end; FREESECT and other marks are read as an end too.
      break;
    }
    s = next;
  }
  if (out->HasOverlap()) return Corrupt(Check::kChainLoop);
  return Status::kOk;
}

// In memory only, never on disk (encoded as FREESECT): a sector freed by the unit in
// progress while the committed state still reaches it. It is free in the new state but
// must not be written before the new state is committed, so the allocator passes it by.
inline constexpr std::uint32_t kPinnedSect = 0xFFFFFFFB;

class SectorTable {
 public:
  void Reset(std::uint32_t entries_per_sector);

  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::uint32_t entries_per_sector() const { return per_; }
  std::uint32_t table_sectors() const { return per_ == 0 ? 0 : size() / per_; }

  // Entries past the end read as FREESECT.
  std::uint32_t Get(std::uint32_t i) const { return i < entries_.size() ? entries_[i] : kFreeSect; }
  // Sets entry i (< size()) and marks its table sector dirty (saving it for undo first).
  void Set(std::uint32_t i, std::uint32_t value);
  // Sets an entry without marking it dirty or saving it: normalising what was read, and
  // turning pinned sectors free once a commit made them so on disk too.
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
  // Encodes table sector `idx` into sector_size bytes (pinned entries as FREESECT).
  void EncodeSector(std::uint32_t idx, std::uint8_t* out) const;

  bool IsDirty(std::uint32_t idx) const { return dirty_[idx] != 0; }
  void MarkDirty(std::uint32_t idx);
  // The dirty table sectors in ascending order (without scanning the whole table).
  std::vector<std::uint32_t> DirtySectors();
  // Forgets every dirty mark (after a commit wrote them).
  void ClearDirty();

  // Undo (see undo.h): which levels save entries before changing them, and taking a level
  // back or keeping it. Undo restores entries, dirty marks and the table's size.
  void EnableUndo(int level, bool on);
  void Keep(int level);
  void Undo(int level);

  // A damaged table may mark FREESECT where a chain ends (instead of ENDOFCHAIN): the chain
  // still reads whole, since its length says where it ends, but the sector would be handed
  // to the next thing written, or cut off the end of the file, and the element would lose
  // its tail. Marks every entry below `limit` that says FREESECT but that a link of the
  // table or one of `starts` reaches as ENDOFCHAIN, in memory only (clean: should a change
  // rewrite its table sector, the file gets the repaired mark). Links from entries that no
  // chain reaches keep a sector too: that costs at most the sector. Call it after loading,
  // before the first change (the mark is not saved for undo). *past receives the entries
  // below `limit` whose link lies at or past it (and is no special mark).
  void KeepReachedFree(std::uint32_t limit, const std::vector<std::uint32_t>& starts,
                       std::vector<std::uint32_t>* past);

  // The first free entry at or after `from` below `limit`; `limit` when there is none.
  std::uint32_t FindFree(std::uint32_t from, std::uint32_t limit) const;
  // Index of the last entry that is neither FREESECT nor pinned, plus one.
  std::uint32_t UsedEnd() const;
  // Entries that are FREESECT (pinned ones are not).
  std::uint32_t free_count() const {
    if (!counted_) Count();
    return free_count_;
  }

  // The last sector e of the run of consecutive links from s (entry i holding i + 1 for
  // s <= i < e), taking at most `max` (>= 1) sectors. The entries are read at addresses
  // known in advance, so the loads overlap; following links one by one waits for each.
  std::uint32_t RunFrom(std::uint32_t s, std::uint32_t max) const {
    if (max == 0) return s;
    const auto stop = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{s} + max - 1, entries_.size()));
    return EndOfRun(entries_.data(), 0, s, stop);
  }

  // Follows the chain from `start` for `needed` entries (or to its ENDOFCHAIN when needed
  // is kUnknownLength), into *out as runs. Every entry must be below `limit`. kCorrupt when
  // the chain leaves the range, ends early, is longer than `limit` entries (a loop) or
  // visits an entry twice. A chain longer than `needed` is accepted: the extra is ignored.
  Status BuildChain(std::uint32_t start, std::uint32_t needed, std::uint32_t limit,
                    ChainIndex* out) const;

 private:
  void Save(std::uint32_t idx);

  // Not zeroed on resize: PrepareLoad's caller reads into it; every other resize fills.
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> entries_;
  std::vector<std::uint8_t> dirty_;        // one per table sector
  std::vector<std::uint32_t> dirty_list_;  // sectors marked since the last ClearDirty
  std::uint32_t per_ = 0;
  mutable std::uint32_t hint_ = 0;  // everything below is known to be in use
  // Counted when first asked after a load or an undo (a reader never asks; counting a large
  // table costs more than reading it), then kept up to date by every change.
  void Count() const;
  mutable std::uint32_t free_count_ = 0;
  mutable bool counted_ = true;
  void Recount();

  struct Image {
    std::uint32_t idx;
    std::uint8_t dirty;
    std::vector<std::uint32_t> entries;
  };
  UndoMarks marks_;
  UndoImages<Image> levels_[kUndoLevels];  // counted in table sectors
};

class Fat {
 public:
  // Reads the DIFAT and the FAT of a file whose header is `header` and whose size is
  // `file_size` bytes. Tolerates a DIFAT chain ending in FREESECT or zero padding and the
  // known writer's version-4 count that lists its DIFAT sector as a FAT sector (dropped
  // here, so it is never written over). FAT entries of sectors past the end of the file
  // read as free. kCorrupt for FAT or DIFAT sectors outside the file or listed twice.
  Status Load(File* file, const Header& header, std::uint64_t file_size);
  // The first half of Load: the DIFAT and its checks, giving fat_sectors(); the table itself
  // stays empty (a document opened by path reads its sectors when it needs them).
  Status LoadLists(File* file, const Header& header, std::uint64_t file_size);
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
  // the lowest free one; grows the table when it is full. Pinned sectors are not free.
  // kTooLarge beyond the format's limit for this version.
  Status Allocate(std::uint32_t prefer, std::uint32_t* out);
  // The FAT and DIFAT sectors that growing the table took since the last call (for the
  // ledger: they are new sectors like any other the unit takes).
  std::vector<std::uint32_t> TakeGrown() {
    std::vector<std::uint32_t> out;
    out.swap(grown_);
    return out;
  }
  // Building in one go: from now on, growing the table takes no sectors for its new FAT
  // and DIFAT sectors, so that they do not land among the data written meanwhile (a file
  // written in one stretch is written in large pieces). PlaceDeferred gives them sectors,
  // once nothing else is to be placed, and ends this.
  void DeferPlacement() { defer_ = true; }
  // FAT and DIFAT sectors still without a sector.
  std::uint32_t unplaced() const { return unplaced_; }
  // Takes sectors for them, the lowest free ones (reported by TakeGrown like any growth).
  Status PlaceDeferred();

  // Whether sector `sector` may exist in a file of this version (version 3 stays within
  // 2 GiB).
  bool Allowed(std::uint32_t sector) const;

  const std::vector<std::uint32_t>& fat_sectors() const { return lists_.fat; }
  const std::vector<std::uint32_t>& difat_sectors() const { return lists_.difat; }
  bool DifatDirty(std::uint32_t k) const { return lists_.difat_dirty[k] != 0; }
  // Where FAT sector `idx` (of the table) and DIFAT sector `k` live. Moving a DIFAT sector
  // also dirties the one before it, which links to it.
  void MoveFatSector(std::uint32_t idx, std::uint32_t to);
  void MoveDifatSector(std::uint32_t k, std::uint32_t to);
  // Encodes DIFAT sector k into sector_size bytes.
  void EncodeDifatSector(std::uint32_t k, std::uint8_t* out) const;
  void ClearDirty();
  // Puts the FAT/DIFAT layout into the header's fields.
  void FillHeader(Header* header) const;

  // Forgets sectors past `sectors` (after the file was cut there).
  void SetFileSectors(std::uint32_t sectors);

  void EnableUndo(int level, bool on);
  void Keep(int level);
  void Undo(int level);

 private:
  struct Lists {
    std::vector<std::uint32_t> fat;
    std::vector<std::uint32_t> difat;
    std::vector<std::uint8_t> difat_dirty;
  };
  Status GrowTable();
  void DirtyDifatFor(std::uint32_t idx);
  void SaveLists() { saved_lists_.Before(lists_, marks_); }
  void SaveSectors() { saved_sectors_.Before(file_sectors_, marks_); }

  SectorTable table_;
  Lists lists_;
  std::vector<std::uint32_t> grown_;
  // In lists_ while deferred: a FAT or DIFAT sector not placed yet.
  static constexpr std::uint32_t kUnplaced = kFreeSect;
  bool defer_ = false;
  std::uint32_t unplaced_ = 0;
  std::uint32_t sector_size_ = 512;
  std::uint16_t version_ = kVersion3;
  std::uint32_t file_sectors_ = 0;
  UndoMarks marks_;
  SavedValue<Lists> saved_lists_;
  SavedValue<std::uint32_t> saved_sectors_;
};

}  // namespace cf
