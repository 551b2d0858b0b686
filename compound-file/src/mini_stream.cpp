// The mini FAT and the mini stream: small streams live in 64-byte mini sectors inside the
// mini stream, which is the root entry's own chain of regular sectors.
#include <algorithm>
#include <cstring>

#include "compound_file.h"

namespace cf {

void CompoundFile::EnsureMiniFat() {
  if (minifat_loaded_) return;
  minifat_loaded_ = true;
  minifat_status_ = LoadMiniFat();
  FindCrossedChains();
}

Status CompoundFile::LoadMiniFat() {
  const std::uint32_t ss = header_.sector_size();
  minifat_.Reset(ss / 4);
  minifat_chain_.Clear();
  if (header_.first_mini_fat_sector > kMaxRegSect) return Status::kOk;  // none
  CF_RETURN_IF_ERROR(fat_.table().BuildChain(header_.first_mini_fat_sector, kUnknownLength,
                                             fat_.chain_limit(), &minifat_chain_));
  // Straight into the table, one read per run of the chain.
  std::uint8_t* table = minifat_.PrepareLoad(minifat_chain_.length());
  for (const ChainIndex::Run& r : minifat_chain_.runs()) {
    std::size_t bytes = static_cast<std::size_t>(r.count) * ss;
    std::uint8_t* dst = table + static_cast<std::size_t>(r.index) * ss;
    std::size_t got = 0;
    CF_RETURN_IF_ERROR(file_->ReadAt(SectorOffset(r.first), dst, bytes, &got));
    if (got < bytes) std::memset(dst + got, 0, bytes - got);
  }
  minifat_.DecodeLoaded();
  return Status::kOk;
}

Status CompoundFile::EnsureMiniChain() {
  if (mini_chain_valid_) return Status::kOk;
  EnsureMiniFat();  // it also finds whether the mini stream's chain crosses another
  if (mini_chain_status_ != Status::kOk) return mini_chain_status_;
  const DirEntry& root = dir_.entry(kRootId);
  const std::uint32_t ss = header_.sector_size();
  std::uint64_t needed = (root.size + ss - 1) / ss;
  if (needed > fat_.chain_limit()) {
    mini_chain_status_ = Status::kCorrupt;
    return mini_chain_status_;
  }
  Status s = fat_.table().BuildChain(root.start, static_cast<std::uint32_t>(needed),
                                     fat_.chain_limit(), &mini_chain_);
  if (s != Status::kOk) {
    mini_chain_status_ = s;
    return s;
  }
  mini_chain_valid_ = true;
  return Status::kOk;
}

Status CompoundFile::GrowMiniFat() {
  std::uint32_t prefer = minifat_chain_.empty() ? kFreeSect : minifat_chain_.last() + 1;
  std::uint32_t s = 0;
  CF_RETURN_IF_ERROR(fat_.Allocate(prefer, &s));
  if (!minifat_chain_.empty()) fat_.table().Set(minifat_chain_.last(), s);
  minifat_chain_.Append(s);
  std::uint32_t idx = minifat_.AddTableSector();
  if (deferred_) return Status::kOk;  // the whole table is written when the deferral ends
  // The new table sector holds FREESECT entries before anything links to it.
  std::vector<std::uint8_t> buf(header_.sector_size());
  minifat_.EncodeSector(idx, buf.data());
  return file_->WriteAt(SectorOffset(s), buf.data(), buf.size());
}

Status CompoundFile::AllocateMini(std::uint32_t prefer, std::uint32_t* out) {
  EnsureMiniFat();
  CF_RETURN_IF_ERROR(minifat_status_);
  CF_RETURN_IF_ERROR(EnsureMiniChain());
  std::uint32_t m;
  if (prefer < minifat_.size() && minifat_.Get(prefer) == kFreeSect) {
    m = prefer;
  } else {
    m = minifat_.FindFree(0, minifat_.size());
    if (m >= minifat_.size()) {
      CF_RETURN_IF_ERROR(GrowMiniFat());
      m = minifat_.FindFree(0, minifat_.size());
    }
  }
  minifat_.Set(m, kEndOfChain);
  // The mini stream must cover the new mini sector.
  DirEntry& root = dir_.mutable_entry(kRootId);
  std::uint64_t end = (static_cast<std::uint64_t>(m) + 1) * kMiniSectorSize;
  if (root.size < end) {
    // The mini stream grows by a quarter of its length at a time (at least what is needed,
    // at most 64 KiB more), so it stays in few runs and its growth is rarely recorded. Its
    // size covers all of its sectors; mini sectors past the used ones are free.
    const std::uint32_t ss = header_.sector_size();
    std::uint64_t sectors = (end + ss - 1) / ss;
    if (sectors > mini_chain_.length()) {
      std::uint32_t len = mini_chain_.length();
      std::uint32_t extra = std::clamp<std::uint32_t>(len / 4, 1, (64 * 1024) / ss);
      std::uint32_t grow =
          std::max<std::uint32_t>(static_cast<std::uint32_t>(sectors - len), extra);
      bool was_empty = mini_chain_.empty();
      CF_RETURN_IF_ERROR(ExtendRegular(&mini_chain_, grow));
      if (was_empty) root.start = mini_chain_.first();
    }
    root.size = static_cast<std::uint64_t>(mini_chain_.length()) * ss;
    dir_.MarkDirty(kRootId);
  }
  *out = m;
  return Status::kOk;
}

Status CompoundFile::ExtendMini(ChainIndex* chain, std::uint32_t count) {
  while (count > 0) {
    std::uint32_t prefer = chain->empty() ? kFreeSect : chain->last() + 1;
    std::uint32_t m = 0;
    CF_RETURN_IF_ERROR(AllocateMini(prefer, &m));
    if (!chain->empty()) minifat_.Set(chain->last(), m);
    chain->Append(m);
    --count;
    // The free mini sectors right after it that the mini stream already covers continue
    // the run without the general search (a new stream takes many in a row).
    const std::uint64_t covered = dir_.entry(kRootId).size / kMiniSectorSize;
    while (count > 0 && m + 1 < minifat_.size() && m + 1 < covered &&
           minifat_.Get(m + 1) == kFreeSect) {
      minifat_.Set(m, m + 1);
      minifat_.Set(++m, kEndOfChain);
      chain->Append(m);
      --count;
    }
  }
  return Status::kOk;
}

void CompoundFile::FreeMiniLater(const ChainIndex& chain, std::uint32_t from) {
  for (const ChainIndex::Run& r : chain.runs()) {
    for (std::uint32_t k = 0; k < r.count; ++k) {
      if (r.index + k < from) continue;
      std::uint32_t m = r.first + k;
      pending_minifat_.emplace_back(m, kFreeSect);
      pending_mini_zero_.emplace_back(static_cast<std::uint64_t>(m) * kMiniSectorSize,
                                      kMiniSectorSize);
    }
  }
}

Status CompoundFile::ShrinkMiniStream() {
  // A mini FAT never loaded was never changed: nothing in it to tidy.
  if (!minifat_loaded_) return Status::kOk;
  if (minifat_status_ != Status::kOk || EnsureMiniChain() != Status::kOk) return Status::kOk;
  const std::uint32_t ss = header_.sector_size();
  const std::uint32_t used = minifat_.UsedEnd();
  const std::uint64_t new_size = static_cast<std::uint64_t>(used) * kMiniSectorSize;
  const std::uint32_t keep = static_cast<std::uint32_t>((new_size + ss - 1) / ss);
  const std::uint32_t per = minifat_.entries_per_sector();
  const std::uint32_t keep_table = (used + per - 1) / per;
  if (keep >= mini_chain_.length() && keep_table >= minifat_chain_.length()) return Status::kOk;
  return Change([&]() -> Status {
    touched_ = false;  // tidying up is not a change of content
    DirEntry& root = dir_.mutable_entry(kRootId);
    if (keep < mini_chain_.length()) {
      if (keep > 0) pending_fat_.emplace_back(mini_chain_.At(keep - 1), kEndOfChain);
      FreeRegularLater(mini_chain_, keep);
      mini_chain_.Truncate(keep);
      if (keep == 0) root.start = kEndOfChain;
    }
    root.size = new_size;
    dir_.MarkDirty(kRootId);
    if (keep_table < minifat_chain_.length()) {
      if (keep_table > 0) pending_fat_.emplace_back(minifat_chain_.At(keep_table - 1), kEndOfChain);
      FreeRegularLater(minifat_chain_, keep_table);
      minifat_chain_.Truncate(keep_table);
      while (minifat_.table_sectors() > keep_table) minifat_.RemoveLastTableSector();
    }
    return Status::kOk;
  });
}

}  // namespace cf
