// The mini FAT and the mini stream: small streams live in 64-byte mini sectors inside the
// mini stream, which is the root entry's own chain of regular sectors. Writes to the mini
// stream go through WriteChain like any stream's, so its sectors move off the committed
// state as theirs do; mini sectors themselves may be reused within a unit, since the
// committed state reads them through its own copy of the mini stream.
#include <algorithm>
#include <cstring>

#include "claim_bitmap.h"
#include "compound_file.h"
#include "sectors.h"

namespace cf {

void CompoundFile::EnsureMiniFat() {
  if (minifat_loaded_) return;
  minifat_status_ = LoadMiniFat();
  // A reader checks that what it read belongs to its state (damage it met may not).
  if (Status v = Verify(); v != Status::kOk) minifat_status_ = v;
  // An I/O error may pass: the next call that needs the mini FAT reads it again.
  if (minifat_status_ == Status::kReadFault) return;
  minifat_loaded_ = true;
  // Reading it in is no change: copies saved for undo get it too.
  saved_chains_.Patch([&](Chains* c) { c->minifat = chains_.minifat; });
  FindCrossedChains();
  saved_crossed_.Patch([&](std::unordered_set<std::uint32_t>* c) { *c = crossed_; });
}

Status CompoundFile::LoadMiniFat() {
  const std::uint32_t ss = header_.sector_size();
  minifat_.Reset(ss / 4);
  chains_.minifat.Clear();
  if (header_.first_mini_fat_sector > kMaxRegSect) return Status::kOk;  // none
  CF_RETURN_IF_ERROR(fat_.table().BuildChain(header_.first_mini_fat_sector, kUnknownLength,
                                             fat_.chain_limit(), &chains_.minifat));
  // Straight into the table, one read per run of the chain.
  std::uint8_t* table = minifat_.PrepareLoad(chains_.minifat.length());
  for (const ChainIndex::Run& r : chains_.minifat.runs()) {
    std::size_t bytes = static_cast<std::size_t>(r.count) * ss;
    std::uint8_t* dst = table + static_cast<std::size_t>(r.index) * ss;
    std::size_t got = 0;
    CF_RETURN_IF_ERROR(file_->ReadAt(SectorOffset(r.first), dst, bytes, &got));
    if (got < bytes) std::memset(dst + got, 0, bytes - got);
  }
  minifat_.DecodeLoaded();
  return Status::kOk;
}

void CompoundFile::FindCrossedChains() {
  crossed_.clear();
  mini_shared_ = false;
  mini_dangling_ = false;
  const std::uint32_t limit = fat_.chain_limit();
  const std::uint32_t ss = header_.sector_size();
  const DirEntry& root = dir_.entry(kRootId);
  const std::uint32_t mini_limit = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(minifat_.size(), SectorsFor(root.size, kMiniSectorSize)));
  // Chains that end in a sector (or mini sector) their table calls free (the walk stops
  // there, wherever the chain ends): that sector must never be handed out (see
  // SectorTable::KeepReachedFree, which does the same for the FAT at a writable open). A
  // regular one may have been freed since that open, or be freed by the change under way
  // (pinned): a table that moved away from a sector a damaged stream reaches.
  std::vector<std::uint32_t> mini_ends, ends;
  // Gives visit(s, e) the runs of consecutive sectors s..e of `needed` links from `start`,
  // until it returns false (then false). Chains that leave the table or end early are left
  // for BuildChain to report. For small streams (when given): *past is set when one still
  // needs a sector at or past `lim`, where the mini stream would place it once it grows,
  // and *ends gets the last sector of a whole walk whose entry says free.
  auto walk = [](const SectorTable& t, std::uint32_t start, std::uint64_t needed, std::uint32_t lim,
                 const auto& visit, bool* past = nullptr,
                 std::vector<std::uint32_t>* ends = nullptr) {
    const std::uint64_t n = std::min<std::uint64_t>(needed, lim);
    if (past != nullptr && needed > lim) *past = true;
    std::uint32_t s = start;
    std::uint32_t last = kNoStream;
    std::uint64_t k = 0;
    while (k < n) {
      if (s >= lim) {
        if (past != nullptr && s <= kMaxRegSect) *past = true;
        break;
      }
      // Sectors s..e follow each other (see SectorTable::RunFrom).
      const std::uint32_t e =
          t.RunFrom(s, static_cast<std::uint32_t>(std::min<std::uint64_t>(n - k, lim - s)));
      if (!visit(s, e)) return false;
      k += e - s + 1;
      last = e;
      s = t.Get(e);
    }
    if (ends != nullptr && last != kNoStream &&
        (t.Get(last) == kFreeSect || t.Get(last) == kPinnedSect))
      ends->push_back(last);
    return true;
  };
  auto keep_ends = [&] {
    for (std::uint32_t m : mini_ends) minifat_.SetClean(m, kEndOfChain);
    for (std::uint32_t s : ends) fat_.table().SetClean(s, kEndOfChain);
    mini_ends.clear();
    ends.clear();
  };
  // The mini stream's chain (the root's), walked with a visitor.
  auto mini_stream = [&](const auto& visit) {
    return walk(fat_.table(), root.start, SectorsFor(root.size, ss), limit, visit);
  };
  // Every stream whose chain is walked: fn(id, walk over its chain with a visitor).
  auto each_stream = [&](const auto& fn) {
    for (std::uint32_t id = 1; id < dir_.count(); ++id) {
      const DirEntry& e = dir_.entry(id);
      if (e.type != kTypeStream || e.size == 0 || dir_.owner(id) == kNoStream) continue;
      const bool mini = IsMini(e.size);
      fn(id, mini, [&, mini](const auto& visit) {
        return mini ? walk(minifat_, e.start, SectorsFor(e.size, kMiniSectorSize), mini_limit,
                           visit, &mini_dangling_, &mini_ends)
                    : walk(fat_.table(), e.start, SectorsFor(e.size, ss), limit, visit, nullptr,
                           &ends);
      });
    }
  };

  // Claimed in directory order, after the structures and the mini stream: a chain that
  // meets a claimed sector crosses what claimed it.
  ClaimBitmap owned(limit);
  MarkStructures(limit, &owned);
  ClaimBitmap mini_owned(mini_limit);
  auto claim = [](ClaimBitmap* own) {
    return [own](std::uint32_t s, std::uint32_t e) { return own->Claim(s, e); };
  };
  if (!mini_stream(claim(&owned))) mini_chain_status_ = Corrupt(Check::kCrossedChain);
  each_stream([&](std::uint32_t id, bool mini, const auto& chain) {
    if (!chain(claim(mini ? &mini_owned : &owned))) crossed_.insert(id);
  });
  keep_ends();
  if (crossed_.empty()) return;

  // Damaged chains only. The file does not say which of two streams that share a sector
  // owns it: the one met first would read the other's bytes as its own, and destroying or
  // rewriting it would free sectors the other still reads. So every stream that reaches a
  // sector reached twice (by streams, a structure or the mini stream) is crossed. Counting
  // walks every chain whole: should chains that overlap over and over make that cost more
  // than a few walks of the tables, no stream is handed out (a refusal loses nothing).
  ClaimBitmap once(limit), twice(limit), mini_once(mini_limit), mini_twice(mini_limit);
  std::uint64_t budget = 4 * (std::uint64_t{limit} + mini_limit) + 65536;
  auto count = [&budget](ClaimBitmap* seen, ClaimBitmap* again) {
    return [&budget, seen, again](std::uint32_t s, std::uint32_t e) {
      const std::uint64_t n = std::uint64_t{e} - s + 1;
      if (n > budget) return false;
      budget -= n;
      seen->MarkCounting(s, e, again);
      return true;
    };
  };
  MarkStructures(limit, &once);
  bool counted = mini_stream(count(&once, &twice));
  each_stream([&](std::uint32_t, bool mini, const auto& chain) {
    if (counted) counted = chain(mini ? count(&mini_once, &mini_twice) : count(&once, &twice));
  });
  auto alone = [](const ClaimBitmap& shared) {
    return [&shared](std::uint32_t s, std::uint32_t e) { return !shared.Any(s, e); };
  };
  each_stream([&](std::uint32_t id, bool mini, const auto& chain) {
    if (!counted || !chain(alone(mini ? mini_twice : twice))) crossed_.insert(id);
  });
  mini_shared_ = !counted || !mini_stream(alone(twice));
  keep_ends();  // of chains the first pass stopped at a crossing

  // What the crossed streams' chains reach stays theirs (held_), walked whole within the
  // same kind of budget; beyond it every sector counts as held (a change then frees none).
  held_ = ClaimBitmap(limit);
  std::uint64_t held_budget = 4 * std::uint64_t{limit} + 65536;
  each_stream([&](std::uint32_t id, bool mini, const auto& chain) {
    if (mini || crossed_.count(id) == 0 || held_budget == 0) return;
    chain([&](std::uint32_t s, std::uint32_t e) {
      const std::uint64_t n = std::uint64_t{e} - s + 1;
      held_budget = n > held_budget ? 0 : held_budget - n;
      held_.Mark(s, e);
      return held_budget > 0;
    });
  });
  if (held_budget == 0 && limit > 0) held_.Mark(0, limit - 1);
}

void CompoundFile::MarkStructures(std::uint32_t limit, ClaimBitmap* owned) const {
  for (std::uint32_t s : fat_.fat_sectors())
    if (s < limit) owned->Mark(s, s);
  for (std::uint32_t s : fat_.difat_sectors())
    if (s < limit) owned->Mark(s, s);
  owned->MarkChain(chains_.dir);
  owned->MarkChain(chains_.minifat);
}

Status CompoundFile::EnsureMiniChain() {
  if (mini_chain_valid_) return Status::kOk;
  EnsureMiniFat();  // it also finds whether the mini stream's chain crosses another
  if (mini_chain_status_ != Status::kOk) return mini_chain_status_;
  const DirEntry& root = dir_.entry(kRootId);
  std::uint64_t needed = SectorsFor(root.size, header_.sector_size());
  if (needed > fat_.chain_limit()) {
    mini_chain_status_ = Corrupt(Check::kStreamPastEnd);
    return mini_chain_status_;
  }
  Status s = fat_.table().BuildChain(root.start, static_cast<std::uint32_t>(needed),
                                     fat_.chain_limit(), &chains_.mini);
  if (s != Status::kOk) {
    mini_chain_status_ = s;
    return s;
  }
  saved_chains_.Patch([&](Chains* c) { c->mini = chains_.mini; });
  mini_chain_valid_ = true;
  return Status::kOk;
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
      // One more mini FAT sector, at the end of its chain (building in one go: placed when
      // the build ends).
      if (deferred_) {
        ++minifat_unplaced_;
      } else {
        SaveChains();
        ChainIndex& chain = chains_.minifat;
        std::uint32_t s = 0;
        CF_RETURN_IF_ERROR(AllocateSector(chain.empty() ? kFreeSect : chain.last() + 1, &s));
        if (!chain.empty()) fat_.table().Set(chain.last(), s);
        chain.Append(s);
      }
      minifat_.AddTableSector();  // written with the rest when the unit commits
      m = minifat_.FindFree(0, minifat_.size());
    }
  }
  minifat_.Set(m, kEndOfChain);
  // The mini stream must cover the new mini sector.
  const DirEntry& root = dir_.entry(kRootId);
  std::uint64_t end = (static_cast<std::uint64_t>(m) + 1) * kMiniSectorSize;
  if (root.size < end) {
    // The mini stream grows by a quarter of its length at a time (at least what is needed,
    // at most 64 KiB more), so it stays in few runs and its growth is rarely recorded. Its
    // size covers all of its sectors; mini sectors past the used ones are free. Building in
    // one go, it grows by what is needed (slack would end as free sectors between the
    // streams that followed), in memory: its end gets sectors kGatherBytes at a time.
    const std::uint32_t ss = header_.sector_size();
    std::uint64_t sectors = SectorsFor(end, ss);
    SaveChains();
    ChainIndex& mini = chains_.mini;
    std::uint64_t held = mini.length();
    if (deferred_) {
      held += mini_tail_.size() / ss;
      if (sectors > held) {
        mini_tail_.resize(static_cast<std::size_t>((sectors - mini.length()) * ss), 0);
        held = sectors;
      }
    } else if (sectors > held) {
      std::uint32_t len = mini.length();
      std::uint32_t extra = std::clamp<std::uint32_t>(len / 4, 1, (64 * 1024) / ss);
      std::uint32_t grow =
          std::max<std::uint32_t>(static_cast<std::uint32_t>(sectors - len), extra);
      CF_RETURN_IF_ERROR(ExtendRegular(&mini, grow));
      held = mini.length();
    }
    DirEntry& r = dir_.mutable_entry(kRootId);
    r.start = mini.empty() ? kEndOfChain : mini.first();
    r.size = held * ss;
  }
  *out = m;
  return Status::kOk;
}

Status CompoundFile::ExtendMini(ChainIndex* chain, std::uint32_t count) {
  // Building in one go, the mini stream's end waits in memory until it makes a large write.
  // Only between streams' growth, so that what a stream has written is never left behind;
  // the last sector stays, as the next mini sectors continue in it.
  if (deferred_ && mini_tail_.size() >= kGatherBytes + header_.sector_size())
    CF_RETURN_IF_ERROR(FlushMiniTail(kGatherBytes));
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

void CompoundFile::FreeMini(const ChainIndex& chain, std::uint32_t from) {
  for (const ChainIndex::Run& r : chain.runs()) {
    for (std::uint32_t k = 0; k < r.count; ++k) {
      if (r.index + k < from) continue;
      minifat_.Set(r.first + k, kFreeSect);
      freed_mini_.push_back(r.first + k);
    }
  }
}

Status CompoundFile::ReadMini(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf,
                              std::size_t n) {
  CF_RETURN_IF_ERROR(EnsureMiniChain());
  return ForEachRun(chain, kMiniSectorSize, pos, n,
                    [&](std::uint32_t m, std::uint32_t off, std::size_t len, std::size_t* done) {
                      CF_RETURN_IF_ERROR(ReadMiniStream(
                          static_cast<std::uint64_t>(m) * kMiniSectorSize + off, buf, len));
                      buf += len;
                      *done = len;
                      return Status::kOk;
                    });
}

std::uint8_t* CompoundFile::InMiniTail(std::uint64_t at, std::size_t* n) {
  const std::uint64_t tail_at = std::uint64_t{chains_.mini.length()} * header_.sector_size();
  if (mini_tail_.empty() || at + *n <= tail_at) return nullptr;
  const std::uint64_t from = std::max(at, tail_at);
  *n = static_cast<std::size_t>(from - at);
  return mini_tail_.data() + (from - tail_at);
}

Status CompoundFile::ReadMiniStream(std::uint64_t at, std::uint8_t* buf, std::size_t n) {
  const std::size_t whole = n;
  if (const std::uint8_t* tail = InMiniTail(at, &n)) std::memcpy(buf + n, tail, whole - n);
  if (n == 0) return Status::kOk;
  if (!mini_window_.Holds(at, n)) {
    // Cut at the end of the mini stream's chain.
    const std::uint32_t ss = header_.sector_size();
    const std::uint64_t chain_end = static_cast<std::uint64_t>(chains_.mini.length()) * ss;
    const std::uint64_t start = mini_window_.StartFor(at, n, ss);
    const std::uint64_t stop = std::min<std::uint64_t>(start + mini_window_.size(), chain_end);
    if (at + n > stop) return ReadRegular(chains_.mini, at, buf, n);
    const std::size_t len = static_cast<std::size_t>(stop - start);
    CF_RETURN_IF_ERROR(ReadRegular(chains_.mini, start, mini_window_.Prepare(), len));
    mini_window_.Filled(start, len);
  }
  std::memcpy(buf, mini_window_.At(at), n);
  return Status::kOk;
}

Status CompoundFile::WriteMini(const ChainIndex& chain, std::uint64_t pos, const std::uint8_t* buf,
                               std::size_t n) {
  CF_RETURN_IF_ERROR(EnsureMiniChain());
  return ForEachRun(chain, kMiniSectorSize, pos, n,
                    [&](std::uint32_t m, std::uint32_t off, std::size_t len, std::size_t* done) {
                      CF_RETURN_IF_ERROR(WriteMiniStream(
                          static_cast<std::uint64_t>(m) * kMiniSectorSize + off, buf, len));
                      if (buf != nullptr) buf += len;
                      *done = len;
                      return Status::kOk;
                    });
}

Status CompoundFile::WriteMiniStream(std::uint64_t at, const std::uint8_t* buf, std::size_t n) {
  if (mini_shared_) return Corrupt(Check::kCrossedChain);
  if (mini_dangling_) return Corrupt(Check::kChainPastEnd);
  const std::size_t whole = n;
  if (std::uint8_t* tail = InMiniTail(at, &n)) {
    if (buf == nullptr) {
      std::memset(tail, 0, whole - n);
    } else {
      std::memcpy(tail, buf + n, whole - n);
    }
  }
  if (n == 0) return Status::kOk;
  SaveChains();
  CF_RETURN_IF_ERROR(WriteChain(&chains_.mini, at, buf, n));
  if (dir_.entry(kRootId).start != chains_.mini.first())
    dir_.mutable_entry(kRootId).start = chains_.mini.first();
  return Status::kOk;
}

Status CompoundFile::FlushMiniTail(std::size_t bytes) {
  SaveChains();
  ChainIndex& mini = chains_.mini;
  const std::uint64_t at = std::uint64_t{mini.length()} * header_.sector_size();
  CF_RETURN_IF_ERROR(
      ExtendRegular(&mini, static_cast<std::uint32_t>(bytes / header_.sector_size())));
  CF_RETURN_IF_ERROR(WriteChain(&mini, at, mini_tail_.data(), bytes));
  mini_tail_.erase(mini_tail_.begin(), mini_tail_.begin() + static_cast<std::ptrdiff_t>(bytes));
  dir_.mutable_entry(kRootId).start = mini.first();
  return Status::kOk;
}

bool CompoundFile::MiniTailFree() {
  if (!minifat_loaded_ || minifat_status_ != Status::kOk || EnsureMiniChain() != Status::kOk ||
      mini_shared_ || mini_dangling_)
    return false;
  const std::uint32_t used = minifat_.UsedEnd();
  const std::uint32_t keep = static_cast<std::uint32_t>(
      SectorsFor(std::uint64_t{used} * kMiniSectorSize, header_.sector_size()));
  const std::uint32_t keep_table =
      static_cast<std::uint32_t>(SectorsFor(used, minifat_.entries_per_sector()));
  return keep < chains_.mini.length() || keep_table < chains_.minifat.length();
}

Status CompoundFile::ScrubMini(bool tidy) {
  if (EnsureMiniChain() != Status::kOk) return Status::kOk;  // nothing can be written there
  // Mini sectors the unit freed may hold the bytes of destroyed or cut streams; those still
  // free are cleared, a run at a time.
  std::vector<std::uint32_t> freed(freed_mini_);
  std::sort(freed.begin(), freed.end());
  freed.erase(std::unique(freed.begin(), freed.end()), freed.end());
  const std::uint64_t covered = dir_.entry(kRootId).size / kMiniSectorSize;
  freed.erase(
      std::remove_if(freed.begin(), freed.end(),
                     [&](std::uint32_t m) { return m >= covered || minifat_.Get(m) != kFreeSect; }),
      freed.end());
  for (std::size_t i = 0; i < freed.size();) {
    std::size_t j = i + 1;
    while (j < freed.size() && freed[j] == freed[j - 1] + 1) ++j;
    CF_RETURN_IF_ERROR(WriteMiniStream(std::uint64_t{freed[i]} * kMiniSectorSize, nullptr,
                                       (j - i) * kMiniSectorSize));
    i = j;
  }
  if (!tidy || !MiniTailFree()) return Status::kOk;

  // The regular sectors behind free mini sectors at the end of the mini stream, and free
  // mini FAT sectors at the end of its chain, go back to the FAT.
  const std::uint32_t ss = header_.sector_size();
  const std::uint32_t used = minifat_.UsedEnd();
  const std::uint64_t new_size = static_cast<std::uint64_t>(used) * kMiniSectorSize;
  const std::uint32_t keep = static_cast<std::uint32_t>(SectorsFor(new_size, ss));
  const std::uint32_t keep_table =
      static_cast<std::uint32_t>(SectorsFor(used, minifat_.entries_per_sector()));
  SaveChains();
  if (keep < chains_.mini.length()) {
    if (keep > 0) fat_.table().Set(chains_.mini.At(keep - 1), kEndOfChain);
    FreeRegular(chains_.mini, keep);
    chains_.mini.Truncate(keep);
  }
  DirEntry& root = dir_.mutable_entry(kRootId);
  root.size = new_size;
  root.start = chains_.mini.empty() ? kEndOfChain : chains_.mini.first();
  if (keep_table < chains_.minifat.length()) {
    if (keep_table > 0) fat_.table().Set(chains_.minifat.At(keep_table - 1), kEndOfChain);
    FreeRegular(chains_.minifat, keep_table);
    chains_.minifat.Truncate(keep_table);
    while (minifat_.table_sectors() > keep_table) minifat_.RemoveLastTableSector();
  }
  return Status::kOk;
}

}  // namespace cf
