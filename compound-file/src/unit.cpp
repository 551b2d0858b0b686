// The unit protocol: changes grouped into units, sectors taken and freed by them, undo, and
// the commit that moves every changed structure off the committed state and switches to
// the new state with one header write.
#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "compound_file.h"
#include "sectors.h"
#include "write_buffer.h"

namespace cf {

// ---- modes ------------------------------------------------------------------------------

void CompoundFile::EnableUndo() {
  const bool call = !deferred_;
  const bool unit = transacted_ && !deferred_;
  undo_.Enable(kCallLevel, call);
  undo_.Enable(kUnitLevel, unit);
  fat_.EnableUndo(kCallLevel, call);
  fat_.EnableUndo(kUnitLevel, unit);
  minifat_.EnableUndo(kCallLevel, call);
  minifat_.EnableUndo(kUnitLevel, unit);
  dir_.EnableUndo(kCallLevel, call);
  dir_.EnableUndo(kUnitLevel, unit);
  for (int l = 0; l < kUndoLevels; ++l) {
    saved_chains_.Keep(l);
    saved_header_.Keep(l);
    saved_freed_mini_.Keep(l);
    saved_crossed_.Keep(l);
  }
  ledger_.SetWholeUnit(deferred_);
}

void CompoundFile::DeferMetadata() {
  if (!writable_ || broken_ != Status::kOk || deferred_ || closed_) return;
  deferred_ = true;
  fat_.DeferPlacement();
  EnableUndo();  // none: a failure breaks the document
  file_ = std::make_unique<WriteBuffer>(std::move(file_), kGatherBytes);
}

// ---- sectors ----------------------------------------------------------------------------

Status CompoundFile::AllocateSector(std::uint32_t prefer, std::uint32_t* out) {
  Status s = fat_.Allocate(prefer, out);
  for (std::uint32_t grown : fat_.TakeGrown()) ledger_.Taken(grown);
  CF_RETURN_IF_ERROR(s);
  ledger_.Taken(*out);
  return Status::kOk;
}

void CompoundFile::FreeSector(std::uint32_t s) {
  // A damaged stream still reaches it: it ends that stream's chain instead (see held_).
  if (s < held_.size() && held_.Any(s, s)) {
    fat_.table().Set(s, kEndOfChain);
    return;
  }
  // A sector this call took holds nothing anyone else reads: free at once. Any other is
  // still reached by the committed state (or by what undoing this call restores).
  fat_.table().Set(s, ledger_.Freed(s) ? kFreeSect : kPinnedSect);
}

// ---- calls and undo ---------------------------------------------------------------------

Status CompoundFile::Change(const std::function<Status()>& body) {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (!writable_) return Status::kAccessDenied;
  if (tables_shared_) return Corrupt(Check::kCrossedChain);
  DropMiniWindow();
  saved_freed_mini_.Before(freed_mini_.size(), undo_);
  const bool was_changed = unit_changed_;
  const bool was_touched = touched_;
  touched_ = true;
  Status s = body();
  if (s == Status::kOk) {
    unit_changed_ = true;
    if (!transacted_ && !deferred_) s = CommitUnit(durable_calls_);
  }
  DropMiniWindow();
  if (s != Status::kOk) {
    if (deferred_ || broken_ != Status::kOk) {
      // Nothing to go back to (building in one go), or the switch itself failed.
      if (broken_ == Status::kOk) broken_ = s;
      return s;
    }
    UndoCall();
    unit_changed_ = was_changed;
    touched_ = was_touched;
    return s;
  }
  KeepCall();
  return Status::kOk;
}

void CompoundFile::KeepLevel(int level) {
  fat_.Keep(level);
  minifat_.Keep(level);
  dir_.Keep(level);
  saved_chains_.Keep(level);
  saved_header_.Keep(level);
  saved_freed_mini_.Keep(level);
  saved_crossed_.Keep(level);
}

void CompoundFile::UndoLevel(int level) {
  fat_.Undo(level);
  minifat_.Undo(level);
  dir_.Undo(level);
  saved_chains_.Undo(level, &chains_);
  saved_header_.Undo(level, &header_);
  std::size_t freed = freed_mini_.size();
  saved_freed_mini_.Undo(level, &freed);
  freed_mini_.resize(freed);
  saved_crossed_.Undo(level, &crossed_);
}

void CompoundFile::KeepCall() {
  std::vector<std::uint32_t> release;
  ledger_.KeepCall(&release);
  for (std::uint32_t s : release) fat_.table().Set(s, kFreeSect);
  KeepLevel(kCallLevel);
}

void CompoundFile::UndoCall() {
  UndoLevel(kCallLevel);
  ledger_.UndoCall();
  // Open streams rebuild their run indexes from the restored tables when next used.
  for (auto& [id, st] : streams_) st.valid = false;
  DropMiniWindow();
}

void CompoundFile::UndoUnit() {
  UndoCall();
  UndoLevel(kUnitLevel);
  ledger_.UndoUnit();
  unit_changed_ = false;
  touched_ = false;
}

Status CompoundFile::Revert() {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (!transacted_ || !writable_) return Status::kOk;
  UndoUnit();
  // What the transaction wrote past the committed end goes too: dropping changes leaves the
  // file as they found it. Nothing committed lies there; a failed cut only leaves free
  // bytes that the next changing unit cuts.
  if (file_size_ > committed_size_ && file_->SetSize(committed_size_) == Status::kOk)
    file_size_ = committed_size_;
  // Every element handle now stands for nothing: elements made since are gone, and the
  // others are as they were, which their handles' positions no longer describe.
  open_.clear();
  streams_.clear();
  ++epoch_;
  return Status::kOk;
}

void CompoundFile::Abandon() {
  if (writable_ && transacted_ && broken_ == Status::kOk && !closed_) (void)Revert();
  closed_ = true;
  ++epoch_;
}

// ---- committing -------------------------------------------------------------------------

Status CompoundFile::Commit() {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (!writable_) return Status::kOk;
  if (deferred_) return EndDeferral();
  if (!transacted_) return DurablePoint();
  if (!unit_changed_) return Status::kOk;
  // A commit is a call of its own: a failure before the switch leaves the unit as it was.
  Status s = CommitUnit(true);
  if (s != Status::kOk) {
    if (broken_ == Status::kOk) UndoCall();
    return s;
  }
  KeepCall();
  CutTail();
  untidy_ = false;
  return Status::kOk;
}

Status CompoundFile::SetNextCommitCounter(std::uint32_t counter) {
  if (broken_ != Status::kOk) return broken_;
  if (!deferred_ || closed_) return Status::kInvalidFunction;
  committed_signature_ = counter - 1;  // the commit writes one more
  header_.transaction_signature = committed_signature_;
  return Status::kOk;
}

Status CompoundFile::EndDeferral() {
  const bool changed = unit_changed_;
  Status s = CommitUnit(true);
  if (s == Status::kOk) {
    std::unique_ptr<File> base = static_cast<WriteBuffer*>(file_.get())->Release(&s);
    if (s == Status::kOk) file_ = std::move(base);
  }
  if (s != Status::kOk) {
    broken_ = s;
    return s;
  }
  deferred_ = false;
  EnableUndo();
  if (changed) CutTail();
  untidy_ = false;
  return Status::kOk;
}

Status CompoundFile::PlaceDeferred() {
  if (!mini_tail_.empty()) CF_RETURN_IF_ERROR(FlushMiniTail(mini_tail_.size()));
  SaveChains();
  CF_RETURN_IF_ERROR(ExtendRegular(&chains_.minifat, minifat_unplaced_));
  minifat_unplaced_ = 0;
  CF_RETURN_IF_ERROR(ExtendRegular(&chains_.dir, dir_unplaced_));
  dir_unplaced_ = 0;
  Status s = fat_.PlaceDeferred();
  for (std::uint32_t placed : fat_.TakeGrown()) ledger_.Taken(placed);
  return s;
}

Status CompoundFile::DurablePoint() {
  if (!untidy_) return Status::kOk;  // nothing committed since: nothing to do
  // Free mini sectors at the end of the mini stream go back to the FAT, as a unit of its own.
  if (MiniTailFree()) {
    Status s = Change([&]() -> Status { return ScrubMini(true); });
    if (s != Status::kOk) return s;
  }
  Status s = file_->Sync();
  if (s != Status::kOk) {
    broken_ = s;  // what reached the disk is unknown
    return s;
  }
  CutTail();
  untidy_ = false;
  return Status::kOk;
}

void CompoundFile::CutTail() {
  // Free sectors at the end: the unit's own frees, and whatever a killed unit left past the
  // committed end. The cut changes nothing the committed state reaches.
  std::uint32_t used = fat_.table().UsedEnd();
  std::uint64_t size = (static_cast<std::uint64_t>(used) + 1) * header_.sector_size();
  if (used > fat_.file_sectors() || size >= file_size_) return;
  if (file_->SetSize(size) != Status::kOk || file_->Sync() != Status::kOk) return;
  file_size_ = size;
  committed_size_ = size;
  fat_.SetFileSectors(used);
  fat_.Keep(kCallLevel);
  fat_.Keep(kUnitLevel);
}

Status CompoundFile::CommitUnit(bool durable) {
  if (!unit_changed_) return Status::kOk;
  if (touched_) {
    // The root's modified time follows changes to the second: a burst of changes (an
    // import) does not rewrite the root's directory sector for each one.
    std::uint64_t now = Now();
    const DirEntry& root = dir_.entry(kRootId);
    if (now >= root.mtime + 10000000ull || now < root.mtime)
      dir_.mutable_entry(kRootId).mtime = now;
  }
  if (deferred_) CF_RETURN_IF_ERROR(PlaceDeferred());
  if (MiniFatOurs()) CF_RETURN_IF_ERROR(ScrubMini(durable));
  Status moved = MoveMetadata();
  if (moved == Status::kOk) moved = WriteMetadata();
  dir_committed_.clear();
  CF_RETURN_IF_ERROR(moved);
  if (durable) CF_RETURN_IF_ERROR(file_->Sync());

  // The switch.
  saved_header_.Before(header_, undo_);
  fat_.FillHeader(&header_);
  if (MiniFatOurs()) {
    // Otherwise the mini FAT is as the header (read from the file) already describes it.
    header_.first_mini_fat_sector = chains_.minifat.empty() ? kEndOfChain : chains_.minifat.first();
    header_.num_mini_fat_sectors = chains_.minifat.length();
  }
  header_.first_dir_sector = chains_.dir.first();
  if (header_.major_version == kVersion4) header_.num_dir_sectors = chains_.dir.length();
  header_.transaction_signature = committed_signature_ + 1;
  std::uint8_t bytes[kHeaderSize];
  EncodeHeader(header_, bytes);
  Status s = file_->WriteAt(0, bytes, kHeaderSize);
  if (s != Status::kOk) {
    // The write may or may not have landed: the header on disk says which state is current.
    std::uint8_t now[kHeaderSize];
    std::size_t got = 0;
    if (file_->ReadAt(0, now, kHeaderSize, &got) == Status::kOk && got == kHeaderSize &&
        Load32(now + kHdrTransactionSignature) == committed_signature_)
      return s;  // the old state stands: undo as for any failure before the switch
    broken_ = s;
    return s;
  }
  if (durable) {
    s = file_->Sync();
    if (s != Status::kOk) {
      broken_ = s;
      return s;
    }
  }
  committed_signature_ = header_.transaction_signature;
  FinishUnit();
  untidy_ = true;
  return Status::kOk;
}

void CompoundFile::FinishUnit() {
  std::vector<std::uint32_t> pinned, freed;
  ledger_.Finish(&pinned, &freed);
  committed_size_ = file_size_;
  for (std::uint32_t s : pinned)
    if (fat_.table().Get(s) == kPinnedSect) fat_.table().SetClean(s, kFreeSect);
  // What the unit freed may hold the content of destroyed or changed elements: clear what
  // is still free, a run at a time. A failure here only leaves old bytes in free sectors.
  freed.erase(std::remove_if(freed.begin(), freed.end(),
                             [&](std::uint32_t x) { return fat_.table().Get(x) != kFreeSect; }),
              freed.end());
  std::sort(freed.begin(), freed.end());
  freed.erase(std::unique(freed.begin(), freed.end()), freed.end());
  const std::uint32_t ss = header_.sector_size();
  for (std::size_t i = 0; i < freed.size();) {
    std::size_t j = i + 1;
    while (j < freed.size() && freed[j] == freed[j - 1] + 1) ++j;
    const std::uint64_t at = SectorOffset(freed[i]);
    if (at < file_size_)
      (void)file_->Zero(at, static_cast<std::size_t>(std::min<std::uint64_t>(
                                std::uint64_t{j - i} * ss, file_size_ - at)));
    i = j;
  }
  fat_.ClearDirty();
  minifat_.ClearDirty();
  dir_.ClearChanged();
  freed_mini_.clear();
  unit_changed_ = false;
  touched_ = false;
  for (int l = 0; l < kUndoLevels; ++l) KeepLevel(l);
}

Status CompoundFile::MoveChainSectors(ChainIndex* chain, const std::vector<std::uint32_t>& dirty) {
  for (std::size_t i = 0; i < dirty.size();) {
    const std::uint32_t k = dirty[i];
    if (ledger_.Fresh(chain->At(k))) {
      ++i;
      continue;
    }
    // Neighbouring positions that move too go to one run where the table allows.
    std::size_t j = i + 1;
    while (j < dirty.size() && dirty[j] == dirty[j - 1] + 1 && !ledger_.Fresh(chain->At(dirty[j])))
      ++j;
    CF_RETURN_IF_ERROR(MoveRun(chain, k, static_cast<std::uint32_t>(j - i)));
    i = j;
  }
  return Status::kOk;
}

Status CompoundFile::MoveMetadata() {
  const std::uint32_t per = header_.sector_size() / kDirEntrySize;
  SaveChains();
  const std::vector<std::uint32_t> dir_dirty = dir_.ChangedSectors(per);
  if (!dir_.holds_bytes()) {
    // What the changed sectors hold besides their changed entries is in their committed
    // copies, which this unit has not overwritten: read them before the sectors move.
    const std::uint32_t ss = header_.sector_size();
    auto committed = [&](std::size_t i) { return !ledger_.Fresh(chains_.dir.At(dir_dirty[i])); };
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < dir_dirty.size();) {
      if (!committed(i)) {  // new this unit: no committed copy
        ++i;
        continue;
      }
      // Neighbours in one read: rebuilding a storage's tree changes a run of its sectors.
      std::size_t j = i + 1;
      while (j < dir_dirty.size() && dir_dirty[j] == dir_dirty[j - 1] + 1 && committed(j)) ++j;
      run.resize((j - i) * ss);
      CF_RETURN_IF_ERROR(
          ReadRegular(chains_.dir, std::uint64_t{dir_dirty[i]} * ss, run.data(), run.size()));
      for (std::size_t m = i; m < j; ++m) {
        const auto from = run.begin() + static_cast<std::ptrdiff_t>((m - i) * ss);
        dir_committed_[dir_dirty[m]].assign(from, from + ss);
      }
      i = j;
    }
  }
  CF_RETURN_IF_ERROR(MoveChainSectors(&chains_.dir, dir_dirty));
  if (MiniFatOurs())
    CF_RETURN_IF_ERROR(MoveChainSectors(&chains_.minifat, minifat_.DirtySectors()));
  // The FAT and the DIFAT: moving one of their sectors changes FAT entries (and the DIFAT),
  // so their sectors are moved until none that changed is left where the committed state
  // reads it. Each sector moves at most once per unit: the loop ends.
  for (bool moved = true; moved;) {
    moved = false;
    // A sector of the table itself moves to one this unit takes, marked `mark`.
    auto move = [&](std::uint32_t at, std::uint32_t mark, std::uint32_t* to) {
      CF_RETURN_IF_ERROR(AllocateSector(kFreeSect, to));
      fat_.table().Set(*to, mark);
      FreeSector(at);
      moved = true;
      return Status::kOk;
    };
    std::uint32_t to = 0;
    for (std::uint32_t idx : fat_.table().DirtySectors()) {
      if (ledger_.Fresh(fat_.fat_sectors()[idx])) continue;
      CF_RETURN_IF_ERROR(move(fat_.fat_sectors()[idx], kFatSect, &to));
      fat_.MoveFatSector(idx, to);
    }
    for (std::uint32_t k = 0; k < fat_.difat_sectors().size(); ++k) {
      if (!fat_.DifatDirty(k) || ledger_.Fresh(fat_.difat_sectors()[k])) continue;
      CF_RETURN_IF_ERROR(move(fat_.difat_sectors()[k], kDifSect, &to));
      fat_.MoveDifatSector(k, to);
    }
  }
  return Status::kOk;
}

Status CompoundFile::WriteFreshSectors(
    const ChainIndex& chain, const std::function<void(std::uint32_t, std::uint8_t*)>& fill) {
  const std::uint32_t ss = header_.sector_size();
  constexpr std::uint32_t kMostAtOnce = 256;  // sectors per write
  std::vector<std::uint8_t> buf;
  for (const ChainIndex::Run& r : chain.runs()) {
    for (std::uint32_t a = 0; a < r.count;) {
      if (!ledger_.Fresh(r.first + a)) {
        ++a;
        continue;
      }
      std::uint32_t b = a + 1;
      while (b < r.count && b - a < kMostAtOnce && ledger_.Fresh(r.first + b)) ++b;
      buf.resize(std::size_t{b - a} * ss);
      for (std::uint32_t k = a; k < b; ++k) fill(r.index + k, buf.data() + std::size_t{k - a} * ss);
      CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(r.first + a), buf.data(), buf.size()));
      file_size_ = std::max(file_size_, SectorOffset(r.first + b));
      a = b;
    }
  }
  return Status::kOk;
}

Status CompoundFile::WriteSectorRuns(
    std::vector<std::pair<std::uint32_t, std::uint32_t>>* sectors,
    const std::function<void(std::uint32_t, std::uint8_t*)>& fill) {
  const std::uint32_t ss = header_.sector_size();
  constexpr std::size_t kMostAtOnce = 256;  // sectors per write
  std::sort(sectors->begin(), sectors->end());
  std::vector<std::uint8_t> buf;
  for (std::size_t a = 0; a < sectors->size();) {
    std::size_t b = a + 1;
    while (b < sectors->size() && (*sectors)[b].first == (*sectors)[b - 1].first + 1 &&
           b - a < kMostAtOnce)
      ++b;
    buf.resize((b - a) * ss);
    for (std::size_t k = a; k < b; ++k) fill((*sectors)[k].second, buf.data() + (k - a) * ss);
    CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset((*sectors)[a].first), buf.data(), buf.size()));
    file_size_ = std::max(file_size_, SectorOffset((*sectors)[b - 1].first + 1));
    a = b;
  }
  return Status::kOk;
}

Status CompoundFile::WriteMetadata() {
  const std::uint32_t ss = header_.sector_size();
  // The directory and the mini FAT: every sector the unit took (moved or new), from what
  // memory holds.
  CF_RETURN_IF_ERROR(WriteFreshSectors(chains_.dir, [&](std::uint32_t k, std::uint8_t* out) {
    auto committed = dir_committed_.find(k);
    dir_.EncodeSector(k, ss / kDirEntrySize,
                      committed == dir_committed_.end() ? nullptr : committed->second.data(), out);
  }));
  if (MiniFatOurs()) {
    CF_RETURN_IF_ERROR(WriteFreshSectors(chains_.minifat, [&](std::uint32_t k, std::uint8_t* out) {
      minifat_.EncodeSector(k, out);
    }));
  }
  // FAT and DIFAT sectors the unit took. Moving the last DIFAT sector moves every one
  // before it (each names the next), and those moves take sectors in the reverse order of
  // the chain: written by where they lie, they go out in a few writes instead of one each.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fresh;  // (sector, FAT sector index)
  const std::vector<std::uint32_t>& fat = fat_.fat_sectors();
  for (std::uint32_t k = 0; k < fat.size(); ++k)
    if (ledger_.Fresh(fat[k])) fresh.emplace_back(fat[k], k);
  CF_RETURN_IF_ERROR(WriteSectorRuns(
      &fresh, [&](std::uint32_t k, std::uint8_t* out) { fat_.table().EncodeSector(k, out); }));
  fresh.clear();
  const std::vector<std::uint32_t>& difat = fat_.difat_sectors();
  for (std::uint32_t k = 0; k < difat.size(); ++k)
    if (ledger_.Fresh(difat[k])) fresh.emplace_back(difat[k], k);
  CF_RETURN_IF_ERROR(WriteSectorRuns(
      &fresh, [&](std::uint32_t k, std::uint8_t* out) { fat_.EncodeDifatSector(k, out); }));
  // Whole sectors only: other readers dislike a file that ends inside a sector.
  const std::uint64_t needed = (static_cast<std::uint64_t>(fat_.file_sectors()) + 1) * ss;
  if (file_size_ < needed) {
    CF_RETURN_IF_ERROR(file_->SetSize(needed));
    file_size_ = needed;
  }
  return Status::kOk;
}

}  // namespace cf
