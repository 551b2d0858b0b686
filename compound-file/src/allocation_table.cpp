#include "allocation_table.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "byte_order.h"
#include "sectors.h"

namespace cf {

void SectorTable::Reset(std::uint32_t entries_per_sector) {
  entries_.clear();
  dirty_.clear();
  dirty_list_.clear();
  per_ = entries_per_sector;
  hint_ = 0;
  free_count_ = 0;
  counted_ = true;
  for (UndoImages<Image>& l : levels_) l = UndoImages<Image>();
  for (int l = 0; l < kUndoLevels; ++l) marks_.Restart(l);
}

void SectorTable::Save(std::uint32_t idx) {
  SaveForUndo(marks_, levels_, table_sectors(), idx, [&] {
    const auto* first = entries_.data() + std::size_t{idx} * per_;
    return Image{idx, dirty_[idx], std::vector<std::uint32_t>(first, first + per_)};
  });
}

void SectorTable::EnableUndo(int level, bool on) {
  marks_.Enable(level, on);
  levels_[level] = UndoImages<Image>();
}

void SectorTable::Keep(int level) {
  levels_[level] = UndoImages<Image>();
  marks_.Restart(level);
}

void SectorTable::Undo(int level) {
  UndoImages<Image>& l = levels_[level];
  if (l.sized && l.count != table_sectors()) {
    entries_.resize(std::size_t{l.count} * per_, kFreeSect);
    dirty_.resize(l.count, 0);
  }
  for (auto it = l.images.rbegin(); it != l.images.rend(); ++it) {
    std::copy(it->entries.begin(), it->entries.end(),
              entries_.begin() + std::size_t{it->idx} * per_);
    dirty_[it->idx] = it->dirty;
    if (it->dirty) dirty_list_.push_back(it->idx);
  }
  hint_ = 0;
  Recount();
  Keep(level);
}

void SectorTable::MarkDirty(std::uint32_t idx) {
  if (!dirty_[idx]) {
    Save(idx);
    dirty_[idx] = 1;
    dirty_list_.push_back(idx);
  }
}

void SectorTable::Set(std::uint32_t i, std::uint32_t value) {
  const std::uint32_t idx = i / per_;
  Save(idx);
  free_count_ += (value == kFreeSect) - (entries_[i] == kFreeSect);
  entries_[i] = value;
  if (!dirty_[idx]) {
    dirty_[idx] = 1;
    dirty_list_.push_back(idx);
  }
  if (value == kFreeSect && i < hint_) hint_ = i;
}

void SectorTable::SetClean(std::uint32_t i, std::uint32_t value) {
  free_count_ += (value == kFreeSect) - (entries_[i] == kFreeSect);
  entries_[i] = value;
  if (value == kFreeSect && i < hint_) hint_ = i;
}

std::uint32_t SectorTable::AddTableSector() {
  Save(kNoItem);
  entries_.resize(entries_.size() + per_, kFreeSect);
  free_count_ += per_;
  dirty_.push_back(1);
  std::uint32_t idx = static_cast<std::uint32_t>(dirty_.size() - 1);
  dirty_list_.push_back(idx);
  return idx;
}

void SectorTable::RemoveLastTableSector() {
  Save(static_cast<std::uint32_t>(dirty_.size() - 1));
  for (std::size_t i = entries_.size() - per_; i < entries_.size(); ++i)
    free_count_ -= entries_[i] == kFreeSect;
  entries_.resize(entries_.size() - per_);
  dirty_.pop_back();
  if (hint_ > entries_.size()) hint_ = static_cast<std::uint32_t>(entries_.size());
}

std::uint8_t* SectorTable::PrepareLoad(std::uint32_t sectors) {
  // Room to grow: a change that appends to a full table would otherwise copy all of it (8 MiB
  // for a 1 GiB file) into a block of twice the size. Untouched room costs only addresses.
  const std::size_t n = static_cast<std::size_t>(sectors) * per_;
  entries_.clear();
  entries_.reserve(n + n / 4 + std::size_t{64} * per_);
  entries_.resize(n);
  dirty_.assign(sectors, 0);
  dirty_list_.clear();
  hint_ = 0;
  return reinterpret_cast<std::uint8_t*>(entries_.data());
}

void SectorTable::DecodeLoaded() {
  // Each entry's four bytes become the entry itself. On a little-endian machine they
  // already are, and the table of a large file is only counted (a pass the compiler
  // vectorises).
  FromLittleEndian32(entries_.data(), entries_.size());
  Recount();
}

void SectorTable::Recount() {
  counted_ = false;
}

void SectorTable::Count() const {
  free_count_ = static_cast<std::uint32_t>(std::count(entries_.begin(), entries_.end(), kFreeSect));
  counted_ = true;
}

void SectorTable::EncodeSector(std::uint32_t idx, std::uint8_t* out) const {
  for (std::uint32_t j = 0; j < per_; ++j) {
    const std::uint32_t v = entries_[std::size_t{idx} * per_ + j];
    Store32(out + 4 * j, v == kPinnedSect ? kFreeSect : v);
  }
}

std::vector<std::uint32_t> SectorTable::DirtySectors() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t idx : dirty_list_)
    if (idx < dirty_.size() && dirty_[idx]) out.push_back(idx);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  dirty_list_ = out;  // drop entries cleared since
  return out;
}

void SectorTable::ClearDirty() {
  for (std::uint32_t idx : dirty_list_)
    if (idx < dirty_.size()) dirty_[idx] = 0;
  dirty_list_.clear();
}

void SectorTable::KeepReachedFree(std::uint32_t limit, const std::vector<std::uint32_t>& starts,
                                  std::vector<std::uint32_t>* past) {
  limit = std::min(limit, size());
  std::uint32_t* e = entries_.data();
  for (std::uint32_t i = 0; i < size();) {
    // Most links lead to the next entry, in runs: every entry such a run reaches holds a
    // link of the run but the last, so only that one may be marked free.
    if (i + 1 < limit) {
      const std::uint32_t r = EndOfRun(e, 0, i, limit - 1);
      if (r > i) {
        if (e[r] == kFreeSect) SetClean(r, kEndOfChain);
        i = r;
        continue;
      }
    }
    const std::uint32_t v = e[i];
    if (v < limit) {
      if (e[v] == kFreeSect) SetClean(v, kEndOfChain);
    } else if (v <= kMaxRegSect && i < limit) {
      past->push_back(i);
    }
    ++i;
  }
  for (std::uint32_t v : starts)
    if (v < limit && e[v] == kFreeSect) SetClean(v, kEndOfChain);
}

std::uint32_t SectorTable::FindFree(std::uint32_t from, std::uint32_t limit) const {
  if (limit > entries_.size()) limit = static_cast<std::uint32_t>(entries_.size());
  bool from_hint = from <= hint_;
  std::uint32_t i = from_hint ? hint_ : from;
  // A full table of a large file is scanned whole: a block at a time, as EndOfRun does.
  while (i < limit && limit - i >= kScanBlock) {
    const std::uint32_t* p = entries_.data() + i;
    std::uint32_t free = 0;
    for (std::uint32_t j = 0; j < kScanBlock; ++j) free |= p[j] == kFreeSect;
    if (free != 0) break;
    i += kScanBlock;
  }
  for (; i < limit; ++i) {
    if (entries_[i] == kFreeSect) break;
  }
  if (from_hint && i < limit) hint_ = i;
  if (from_hint && i >= limit && limit == entries_.size()) hint_ = limit;
  return i < limit ? i : limit;
}

std::uint32_t SectorTable::UsedEnd() const {
  std::uint32_t n = static_cast<std::uint32_t>(entries_.size());
  while (n > 0 && (entries_[n - 1] == kFreeSect || entries_[n - 1] == kPinnedSect)) --n;
  return n;
}

Status SectorTable::BuildChain(std::uint32_t start, std::uint32_t needed, std::uint32_t limit,
                               ChainIndex* out) const {
  struct Links {
    const SectorTable& t;
    Status Run(std::uint32_t s, std::uint32_t max, std::uint32_t* e) const {
      *e = t.RunFrom(s, max);
      return Status::kOk;
    }
    Status Next(std::uint32_t e, std::uint32_t* next) const {
      *next = t.entries_[e];
      return Status::kOk;
    }
  };
  if (limit > entries_.size()) limit = static_cast<std::uint32_t>(entries_.size());
  return WalkChain(Links{*this}, start, needed, limit, out);
}

// ---------------------------------------------------------------------------------------

namespace {

std::uint32_t SectorsIn(std::uint64_t file_size, std::uint32_t sector_size) {
  if (file_size <= sector_size) return 0;
  std::uint64_t n = SectorsFor(file_size - sector_size, sector_size);
  return n > kMaxRegSect ? kMaxRegSect : static_cast<std::uint32_t>(n);
}

Status ReadSector(File* file, std::uint32_t sector, std::uint32_t sector_size, std::uint8_t* out) {
  std::size_t got = 0;
  CF_RETURN_IF_ERROR(
      file->ReadAt((static_cast<std::uint64_t>(sector) + 1) * sector_size, out, sector_size, &got));
  if (got < sector_size) std::memset(out + got, 0, sector_size - got);
  return Status::kOk;
}

}  // namespace

Status Fat::Load(File* file, const Header& header, std::uint64_t file_size) {
  CF_RETURN_IF_ERROR(LoadLists(file, header, file_size));
  // Read the FAT straight into the table, one read per run of contiguous FAT sectors (the
  // FAT sectors are distinct sectors of the file, so the table is no larger than the file).
  const std::vector<std::uint32_t>& fat = lists_.fat;
  std::uint8_t* table = table_.PrepareLoad(static_cast<std::uint32_t>(fat.size()));
  for (std::size_t i = 0; i < fat.size();) {
    std::size_t j = i + 1;
    while (j < fat.size() && fat[j] == fat[j - 1] + 1) ++j;
    std::size_t bytes = (j - i) * sector_size_;
    std::uint8_t* dst = table + i * sector_size_;
    std::size_t got = 0;
    CF_RETURN_IF_ERROR(
        file->ReadAt((static_cast<std::uint64_t>(fat[i]) + 1) * sector_size_, dst, bytes, &got));
    if (got < bytes) std::memset(dst + got, 0, bytes - got);
    i = j;
  }
  table_.DecodeLoaded();
  // Entries for sectors past the end of the file describe nothing; some writers leave zero
  // there instead of FREESECT. The in-memory mark for pinned sectors never comes from disk.
  for (std::uint32_t i = file_sectors_; i < table_.size(); ++i) table_.SetClean(i, kFreeSect);
  for (std::uint32_t i = 0; i < file_sectors_ && i < table_.size(); ++i)
    if (table_.Get(i) == kPinnedSect) table_.SetClean(i, kFreeSect);
  // A FAT or DIFAT sector whose own entry says free (a damaged file) would be handed out as
  // free: data written there would overwrite the committed table, and moving that table
  // sector would take the sector it is leaving, again and again. Their lists say what they
  // are; memory believes the lists.
  for (std::uint32_t s : lists_.fat)
    if (s < table_.size() && table_.Get(s) == kFreeSect) table_.SetClean(s, kFatSect);
  for (std::uint32_t s : lists_.difat)
    if (s < table_.size() && table_.Get(s) == kFreeSect) table_.SetClean(s, kDifSect);
  return Status::kOk;
}

Status Fat::LoadLists(File* file, const Header& header, std::uint64_t file_size) {
  sector_size_ = header.sector_size();
  version_ = header.major_version;
  file_sectors_ = SectorsIn(file_size, sector_size_);
  const std::uint32_t per = sector_size_ / 4;
  table_.Reset(per);
  lists_ = Lists();

  // The list of FAT sectors: the header's 109, then the DIFAT chain. The header's count
  // bounds how many we take; a FREESECT slot ends the list early.
  const std::uint64_t wanted = header.num_fat_sectors;
  std::vector<std::uint32_t> list;
  for (std::uint32_t i = 0; i < kHeaderDifatEntries && list.size() < wanted; ++i) {
    if (header.difat[i] == kFreeSect) break;
    list.push_back(header.difat[i]);
  }
  std::vector<std::uint8_t> buf(sector_size_);
  // DIFAT sectors seen so far, to stop at a loop in constant time per sector (a hostile
  // chain may be as long as the file).
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> difat;
  std::uint32_t d = header.first_difat_sector;
  for (std::uint32_t k = 0; k < header.num_difat_sectors && list.size() < wanted; ++k) {
    if (d > kMaxRegSect) break;  // ENDOFCHAIN / FREESECT: the chain ended early
    if (d >= file_sectors_ || difat.size() >= file_sectors_) return Corrupt(Check::kDifatPastEnd);
    if (!seen.insert(d).second) return Corrupt(Check::kDifatLoop);
    difat.push_back(d);
    CF_RETURN_IF_ERROR(ReadSector(file, d, sector_size_, buf.data()));
    bool ended = false;
    for (std::uint32_t j = 0; j + 1 < per && list.size() < wanted; ++j) {
      std::uint32_t v = Load32(buf.data() + 4 * j);
      if (v == kFreeSect) {
        ended = true;
        break;
      }
      list.push_back(v);
    }
    if (ended) break;
    d = Load32(buf.data() + 4 * (per - 1));
  }
  // One writer lists its DIFAT sector as a FAT sector; never treat it as one.
  if (!seen.empty()) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](std::uint32_t s) { return seen.count(s) != 0; }),
               list.end());
  }
  if (list.empty()) return Corrupt(Check::kNoFat);
  {
    std::vector<std::uint32_t> sorted(list);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      return Corrupt(Check::kFatSectorTwice);
    if (sorted.back() >= file_sectors_) return Corrupt(Check::kFatSectorPastEnd);
  }
  lists_.fat = std::move(list);
  lists_.difat = std::move(difat);
  lists_.difat_dirty.assign(lists_.difat.size(), 0);
  return Status::kOk;
}

void Fat::InitEmpty(const Header& header) {
  sector_size_ = header.sector_size();
  version_ = header.major_version;
  file_sectors_ = 0;
  table_.Reset(sector_size_ / 4);
  lists_ = Lists();
}

bool Fat::Allowed(std::uint32_t sector) const {
  std::uint64_t end = (static_cast<std::uint64_t>(sector) + 2) * sector_size_;
  if (version_ == kVersion3) return end <= kMaxVersion3FileSize;
  return sector <= kMaxRegSect;
}

void Fat::DirtyDifatFor(std::uint32_t idx) {
  if (idx < kHeaderDifatEntries) return;  // listed in the header
  const std::uint32_t per = sector_size_ / 4;
  lists_.difat_dirty[(idx - kHeaderDifatEntries) / (per - 1)] = 1;
}

Status Fat::GrowTable() {
  // New FAT sectors go at the end, where the entries they add begin. Several are added at
  // once (a quarter of the table, up to 256) so that a growing stream is broken by a run
  // of FAT sectors only every few megabytes instead of every 128 sectors.
  const std::uint32_t per = sector_size_ / 4;
  const std::uint32_t first_new = table_.size();
  std::uint32_t count = std::clamp<std::uint32_t>(table_.table_sectors() / 4, 1, 256);
  while (count > 0 && !Allowed(first_new + count - 1)) --count;
  if (count == 0) return Status::kTooLarge;
  SaveLists();
  SaveSectors();
  for (std::uint32_t k = 0; k < count; ++k) table_.AddTableSector();
  const std::uint64_t range_lock =
      version_ == kVersion4 ? kRangeLockOffset / sector_size_ - 1 : kFreeSect;
  auto take = [&](std::uint32_t mark, std::uint32_t* out) -> Status {
    if (defer_) {
      *out = kUnplaced;
      ++unplaced_;
      return Status::kOk;
    }
    std::uint32_t s = table_.FindFree(first_new, table_.size());
    if (s == range_lock) {
      table_.Set(s, kEndOfChain);
      s = table_.FindFree(first_new, table_.size());
    }
    if (s >= table_.size() || !Allowed(s)) return Status::kTooLarge;
    table_.Set(s, mark);
    if (s + 1 > file_sectors_) file_sectors_ = s + 1;
    grown_.push_back(s);
    *out = s;
    return Status::kOk;
  };
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint32_t s = 0;
    CF_RETURN_IF_ERROR(take(kFatSect, &s));
    lists_.fat.push_back(s);
    std::uint32_t n = static_cast<std::uint32_t>(lists_.fat.size());
    if (n > kHeaderDifatEntries) {
      std::uint32_t d = (n - kHeaderDifatEntries - 1) / (per - 1);  // DIFAT sector holding it
      if (d >= lists_.difat.size()) {
        std::uint32_t ds = 0;
        CF_RETURN_IF_ERROR(take(kDifSect, &ds));
        lists_.difat.push_back(ds);
        lists_.difat_dirty.push_back(1);
        if (d > 0) lists_.difat_dirty[d - 1] = 1;  // its next link changes
      }
      lists_.difat_dirty[d] = 1;
    }
  }
  return Status::kOk;
}

Status Fat::Allocate(std::uint32_t prefer, std::uint32_t* out) {
  const std::uint64_t range_lock =
      version_ == kVersion4 ? kRangeLockOffset / sector_size_ - 1 : kFreeSect;
  for (;;) {
    std::uint32_t s;
    if (prefer < table_.size() && table_.Get(prefer) == kFreeSect) {
      s = prefer;
    } else {
      s = table_.FindFree(0, table_.size());
      if (s >= table_.size()) {
        CF_RETURN_IF_ERROR(GrowTable());
        continue;
      }
    }
    if (s == range_lock) {
      table_.Set(s, kEndOfChain);  // never data; keeps the sector reserved
      if (s + 1 > file_sectors_) {
        SaveSectors();
        file_sectors_ = s + 1;
      }
      prefer = s + 1;
      continue;
    }
    if (!Allowed(s)) return Status::kTooLarge;
    table_.Set(s, kEndOfChain);
    if (s + 1 > file_sectors_) {
      SaveSectors();
      file_sectors_ = s + 1;
    }
    *out = s;
    return Status::kOk;
  }
}

Status Fat::PlaceDeferred() {
  defer_ = false;
  if (unplaced_ == 0) return Status::kOk;
  SaveLists();
  // Growing the table meanwhile adds FAT sectors that place themselves (at its new end).
  auto place = [&](std::uint32_t mark, std::uint32_t* slot) -> Status {
    std::uint32_t s = 0;
    CF_RETURN_IF_ERROR(Allocate(kFreeSect, &s));
    table_.Set(s, mark);
    grown_.push_back(s);
    *slot = s;
    --unplaced_;
    return Status::kOk;
  };
  std::uint32_t s = 0;
  for (std::uint32_t idx = 0; idx < lists_.fat.size(); ++idx) {
    if (lists_.fat[idx] != kUnplaced) continue;
    CF_RETURN_IF_ERROR(place(kFatSect, &s));
    lists_.fat[idx] = s;
    DirtyDifatFor(idx);
  }
  for (std::uint32_t k = 0; k < lists_.difat.size(); ++k) {
    if (lists_.difat[k] != kUnplaced) continue;
    CF_RETURN_IF_ERROR(place(kDifSect, &s));
    lists_.difat[k] = s;
    lists_.difat_dirty[k] = 1;
    if (k > 0) lists_.difat_dirty[k - 1] = 1;  // it links to this one
  }
  return Status::kOk;
}

void Fat::MoveFatSector(std::uint32_t idx, std::uint32_t to) {
  SaveLists();
  lists_.fat[idx] = to;
  DirtyDifatFor(idx);
}

void Fat::MoveDifatSector(std::uint32_t k, std::uint32_t to) {
  SaveLists();
  lists_.difat[k] = to;
  lists_.difat_dirty[k] = 1;
  if (k > 0) lists_.difat_dirty[k - 1] = 1;  // it links to this one
}

void Fat::EncodeDifatSector(std::uint32_t k, std::uint8_t* out) const {
  const std::uint32_t per = sector_size_ / 4;
  for (std::uint32_t j = 0; j + 1 < per; ++j) {
    std::size_t i = kHeaderDifatEntries + static_cast<std::size_t>(k) * (per - 1) + j;
    Store32(out + 4 * j, i < lists_.fat.size() ? lists_.fat[i] : kFreeSect);
  }
  Store32(out + 4 * (per - 1), k + 1 < lists_.difat.size() ? lists_.difat[k + 1] : kEndOfChain);
}

void Fat::ClearDirty() {
  table_.ClearDirty();
  std::fill(lists_.difat_dirty.begin(), lists_.difat_dirty.end(), 0);
}

void Fat::FillHeader(Header* h) const {
  h->num_fat_sectors = static_cast<std::uint32_t>(lists_.fat.size());
  for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i)
    h->difat[i] = i < lists_.fat.size() ? lists_.fat[i] : kFreeSect;
  h->num_difat_sectors = static_cast<std::uint32_t>(lists_.difat.size());
  h->first_difat_sector = lists_.difat.empty() ? kEndOfChain : lists_.difat[0];
}

void Fat::SetFileSectors(std::uint32_t sectors) {
  SaveSectors();
  file_sectors_ = sectors;
}

void Fat::EnableUndo(int level, bool on) {
  marks_.Enable(level, on);
  table_.EnableUndo(level, on);
  saved_lists_.Keep(level);
  saved_sectors_.Keep(level);
}

void Fat::Keep(int level) {
  table_.Keep(level);
  saved_lists_.Keep(level);
  saved_sectors_.Keep(level);
}

void Fat::Undo(int level) {
  table_.Undo(level);
  saved_lists_.Undo(level, &lists_);
  saved_sectors_.Undo(level, &file_sectors_);
}

}  // namespace cf
