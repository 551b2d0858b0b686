#include "compound_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "names.h"
#include "write_buffer.h"

namespace cf {

CompoundFile::CompoundFile(std::unique_ptr<File> file, bool writable)
    : file_(std::move(file)), writable_(writable) {}

CompoundFile::~CompoundFile() {
  if (writable_ && broken_ == Status::kOk) CloseWritable();
}

std::uint64_t CompoundFile::Now() const {
  // FILETIME: 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ull;
}

// ---- opening ----------------------------------------------------------------------------

Status CompoundFile::Open(std::unique_ptr<File> file, bool writable,
                          std::shared_ptr<CompoundFile>* out) {
  std::shared_ptr<CompoundFile> doc(new CompoundFile(std::move(file), writable));
  Status s = doc->Load();
  if (s != Status::kOk) {
    doc->broken_ = s;  // nothing to flush on the way out
    return s;
  }
  *out = std::move(doc);
  return Status::kOk;
}

Status CompoundFile::Load() {
  DropMiniWindow();
  CF_RETURN_IF_ERROR(file_->Size(&file_size_));
  std::size_t got = 0;
  CF_RETURN_IF_ERROR(file_->ReadAt(0, header_bytes_, kHeaderSize, &got));
  CF_RETURN_IF_ERROR(DecodeHeader(header_bytes_, got, &header_));
  CF_RETURN_IF_ERROR(fat_.Load(file_.get(), header_, file_size_));

  // Directory: its chain has no recorded length; it ends at ENDOFCHAIN.
  CF_RETURN_IF_ERROR(fat_.table().BuildChain(header_.first_dir_sector, kUnknownLength,
                                             fat_.chain_limit(), &dir_chain_));
  const std::uint32_t ss = header_.sector_size();
  const std::uint64_t entries = std::uint64_t{dir_chain_.length()} * (ss / kDirEntrySize);
  if (entries > kMaxRegId + std::uint64_t{1}) return Status::kCorrupt;
  CF_RETURN_IF_ERROR(dir_.Load(static_cast<std::uint32_t>(entries), header_.major_version,
                               writable_,
                               [this](std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
                                 return ReadRegular(dir_chain_, pos, dst, n);
                               }));

  // The mini FAT and the crossed-chain scan wait until something needs them (see
  // EnsureMiniFat): listing a file reads neither.
  minifat_loaded_ = false;
  minifat_status_ = Status::kOk;
  minifat_.Reset(ss / 4);
  minifat_chain_.Clear();
  crossed_.clear();
  mini_chain_valid_ = false;
  mini_chain_status_ = Status::kOk;
  for (auto& [id, st] : streams_) st.valid = false;
  pending_fat_.clear();
  pending_minifat_.clear();
  pending_zero_.clear();
  pending_mini_zero_.clear();
  return Status::kOk;
}

void CompoundFile::FindCrossedChains() {
  crossed_.clear();
  const std::uint32_t limit = fat_.chain_limit();
  std::vector<bool> owned(limit, false);
  for (std::uint32_t s : fat_.fat_sectors())
    if (s < limit) owned[s] = true;
  for (std::uint32_t s : fat_.difat_sectors())
    if (s < limit) owned[s] = true;
  auto claim_chain = [&](const ChainIndex& c) {
    for (const ChainIndex::Run& r : c.runs())
      for (std::uint32_t k = 0; k < r.count; ++k)
        if (r.first + k < limit) owned[r.first + k] = true;
  };
  claim_chain(dir_chain_);
  claim_chain(minifat_chain_);
  const std::uint32_t ss = header_.sector_size();
  // Walks `needed` links from `start`, claiming; false when it meets an owned unit. Chains
  // that leave the table or end early are left for BuildChain to report.
  auto walk = [](const SectorTable& t, std::uint32_t start, std::uint64_t needed, std::uint32_t lim,
                 std::vector<bool>* own) {
    const std::uint64_t n = std::min<std::uint64_t>(needed, lim);
    std::uint32_t s = start;
    std::uint64_t k = 0;
    while (k < n) {
      if (s >= lim) return true;
      // Sectors s..e follow each other (see SectorTable::RunFrom).
      const std::uint32_t e =
          t.RunFrom(s, static_cast<std::uint32_t>(std::min<std::uint64_t>(n - k, lim - s)));
      for (std::uint32_t x = s; x <= e; ++x) {
        if ((*own)[x]) return false;
        (*own)[x] = true;
      }
      k += e - s + 1;
      s = t.Get(e);
    }
    return true;
  };
  const DirEntry& root = dir_.entry(kRootId);
  if (!walk(fat_.table(), root.start, (root.size + ss - 1) / ss, limit, &owned)) {
    mini_chain_status_ = Status::kCorrupt;
  }
  const std::uint32_t mini_limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      minifat_.size(), (root.size + kMiniSectorSize - 1) / kMiniSectorSize));
  std::vector<bool> mini_owned(mini_limit, false);
  for (std::uint32_t id = 1; id < dir_.count(); ++id) {
    const DirEntry& e = dir_.entry(id);
    if (e.type != kTypeStream || e.size == 0 || dir_.owner(id) == kNoStream) continue;
    bool ok = IsMini(e.size)
                  ? walk(minifat_, e.start, (e.size + kMiniSectorSize - 1) / kMiniSectorSize,
                         mini_limit, &mini_owned)
                  : walk(fat_.table(), e.start, (e.size + ss - 1) / ss, limit, &owned);
    if (!ok) crossed_.insert(id);
  }
}

Status CompoundFile::Create(std::unique_ptr<File> file, std::shared_ptr<CompoundFile>* out,
                            std::uint16_t version) {
  std::shared_ptr<CompoundFile> doc(new CompoundFile(std::move(file), true));
  CompoundFile& d = *doc;
  d.header_ = NewVersion3Header();
  if (version == kVersion4) {
    d.header_.major_version = kVersion4;
    d.header_.sector_shift = kSectorShift4;
  }
  d.fat_.InitEmpty(d.header_);
  d.minifat_.Reset(d.header_.entries_per_sector());
  d.minifat_chain_.Clear();
  d.file_size_ = 0;
  Status s = d.file_->SetSize(0);
  std::uint32_t dir_sector = 0;
  if (s == Status::kOk) s = d.fat_.Allocate(kFreeSect, &dir_sector);
  if (s == Status::kOk) {
    d.dir_chain_.Append(dir_sector);
    d.dir_.InitNew(d.header_.sector_size() / kDirEntrySize, d.header_.major_version);
    d.dir_.mutable_entry(kRootId).mtime = d.Now();
    d.header_.first_dir_sector = dir_sector;
    d.minifat_loaded_ = true;
    d.mini_chain_valid_ = true;
    std::memset(d.header_bytes_, 0, kHeaderSize);  // forces the first header write
    s = d.Flush();
  }
  if (s == Status::kOk) s = d.file_->Sync();
  if (s != Status::kOk) {
    d.broken_ = s;
    return s;
  }
  *out = std::move(doc);
  return Status::kOk;
}

// ---- lookups and the open-element table -------------------------------------------------

Status CompoundFile::Lookup(std::uint32_t storage, const std::u16string& name,
                            std::uint32_t* id) const {
  if (broken_ != Status::kOk) return broken_;
  if (name.size() > kMaxNameChars) return Status::kNotFound;
  bool twin = false;
  std::uint32_t found = dir_.Find(storage, name, &twin);
  if (found == kNoStream) return Status::kNotFound;
  if (twin) return Status::kCorrupt;
  *id = found;
  return Status::kOk;
}

Status CompoundFile::Acquire(std::uint32_t id) {
  if (broken_ != Status::kOk) return broken_;
  if (open_.count(id)) return Status::kAccessDenied;
  if (dir_.entry(id).type == kTypeStream) {
    EnsureMiniFat();
    if (crossed_.count(id)) return Status::kCorrupt;
    StreamState* st = nullptr;
    streams_.erase(id);
    Status s = EnsureStream(id, &st);
    if (s != Status::kOk) {
      streams_.erase(id);
      return s;
    }
  }
  open_[id] = 1;
  return Status::kOk;
}

void CompoundFile::Unacquire(std::uint32_t id) {
  open_.erase(id);
  streams_.erase(id);
}

bool CompoundFile::InUse(std::uint32_t id) const {
  for (const auto& [open_id, count] : open_) {
    for (std::uint32_t x = open_id; x != kNoStream; x = dir_.owner(x))
      if (x == id) return true;
  }
  return false;
}

// ---- the change protocol ----------------------------------------------------------------

Status CompoundFile::Change(const std::function<Status()>& body) {
  if (broken_ != Status::kOk) return broken_;
  if (!writable_) return Status::kAccessDenied;
  touched_ = true;
  DropMiniWindow();
  Status s = body();
  if (deferred_) {
    // Nothing on disk describes the file yet: nothing to put back, and nothing to order.
    if (s != Status::kOk) {
      broken_ = s;
      return s;
    }
    ApplyPending();
    DropMiniWindow();
    return Status::kOk;
  }
  if (s == Status::kOk) s = Flush();
  if (s != Status::kOk) {
    Rollback();
    DropMiniWindow();
    return s;
  }
  ApplyPending();
  DropMiniWindow();
  return Status::kOk;
}

void CompoundFile::Touch(std::uint32_t storage) {
  if (storage == kRootId || storage == kNoStream) return;  // the root follows every change
  // To the second, like the root's (see Flush).
  std::uint64_t now = Now();
  DirEntry& e = dir_.mutable_entry(storage);
  if (now >= e.mtime + 10000000ull || now < e.mtime) {
    e.mtime = now;
    dir_.MarkDirty(storage);
  }
}

Status CompoundFile::Flush() {
  if (touched_) {
    // The root's modified time follows changes to the second: a burst of changes (an
    // import) does not rewrite the root's directory sector for each one.
    std::uint64_t now = Now();
    DirEntry& root = dir_.mutable_entry(kRootId);
    if (now >= root.mtime + 10000000ull || now < root.mtime) {
      root.mtime = now;
      dir_.MarkDirty(kRootId);
    }
    touched_ = false;
  }
  const std::uint32_t ss = header_.sector_size();
  // Whole sectors only: other readers dislike a file that ends inside a sector.
  std::uint64_t needed = (static_cast<std::uint64_t>(fat_.file_sectors()) + 1) * ss;
  if (file_size_ < needed) {
    static const std::uint8_t kZeros[4096] = {};
    if (needed - file_size_ <= sizeof(kZeros)) {
      CF_RETURN_IF_ERROR(
          file_->WriteAt(file_size_, kZeros, static_cast<std::size_t>(needed - file_size_)));
    } else {
      CF_RETURN_IF_ERROR(file_->SetSize(needed));
    }
    file_size_ = needed;
  }
  // FAT, mini FAT and header writes are undone too when a later write of this flush fails:
  // a link into a new FAT sector must not stay behind while the header does not list it.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> undo_tables;
  auto fail = [&](Status st) {
    for (auto it = undo_tables.rbegin(); it != undo_tables.rend(); ++it)
      (void)file_->WriteAt(it->first, it->second.data(), it->second.size());
    return st;
  };
  Status st = fat_.Flush(file_.get(), &undo_tables);
  if (st == Status::kOk) st = FlushMiniFat(&undo_tables);
  if (st != Status::kOk) return fail(st);
  // The header, when the layout changed.
  fat_.FillHeader(&header_);
  if (minifat_loaded_) {
    // Otherwise the mini FAT is as the header (read from the file) already describes it.
    header_.first_mini_fat_sector = minifat_chain_.empty() ? kEndOfChain : minifat_chain_.first();
    header_.num_mini_fat_sectors = minifat_chain_.length();
  }
  header_.first_dir_sector = dir_chain_.first();
  if (header_.major_version == kVersion4) header_.num_dir_sectors = dir_chain_.length();
  std::uint8_t bytes[kHeaderSize];
  EncodeHeader(header_, bytes);
  if (std::memcmp(bytes, header_bytes_, kHeaderSize) != 0) {
    undo_tables.emplace_back(0,
                             std::vector<std::uint8_t>(header_bytes_, header_bytes_ + kHeaderSize));
    st = file_->WriteAt(0, bytes, kHeaderSize);
    if (st != Status::kOk) return fail(st);
    std::memcpy(header_bytes_, bytes, kHeaderSize);
  }
  // The directory. Changes that leave the trees alone go first, sector by sector. A tree
  // change (links of several entries, rotations) is only consistent as a whole: when its
  // sectors lie in one run on disk (the directory is kept in one run, see GrowDirectory)
  // they go in a single write, which a killed process cannot split; otherwise one by one in
  // the order that keeps the most readable. A failed write is undone.
  const std::uint32_t per = ss / kDirEntrySize;
  if (deferred_) {
    // The end of a deferral: the directory may have moved to sectors never written, and
    // nothing reads the file before this is done, so it goes whole, a run at a time.
    dir_.EncodeChanged();
    for (const ChainIndex::Run& r : dir_chain_.runs())
      CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(r.first), dir_.raw(r.index * per),
                                        static_cast<std::size_t>(r.count) * ss));
    return Status::kOk;
  }
  std::vector<std::uint8_t> before;
  std::size_t tree_count = 0;
  std::vector<std::uint32_t> sectors = dir_.TakeDirtySectors(per, &before, &tree_count);
  const std::size_t plain = sectors.size() - tree_count;
  auto undo = [&](std::size_t upto) {
    for (std::size_t j = 0; j < upto; ++j)
      (void)file_->WriteAt(SectorOffset(dir_chain_.At(sectors[j])), before.data() + j * ss, ss);
  };
  std::size_t i = 0;
  for (; i < sectors.size(); ++i) {
    if (i == plain && tree_count > 1) {
      auto [lo_it, hi_it] =
          std::minmax_element(sectors.begin() + static_cast<std::ptrdiff_t>(plain), sectors.end());
      const std::uint32_t lo = *lo_it, hi = *hi_it;
      std::uint32_t contiguous = 0;
      dir_chain_.Locate(lo, &contiguous);
      if (hi - lo < contiguous && (hi - lo + 1) * static_cast<std::uint64_t>(ss) <= (1u << 20)) {
        Status s = file_->WriteAt(SectorOffset(dir_chain_.At(lo)), dir_.raw(lo * per),
                                  static_cast<std::size_t>(hi - lo + 1) * ss);
        if (s != Status::kOk) {
          undo(sectors.size());
          return fail(s);
        }
        return s;
      }
    }
    Status s =
        file_->WriteAt(SectorOffset(dir_chain_.At(sectors[i])), dir_.raw(sectors[i] * per), ss);
    if (s != Status::kOk) {
      undo(i + 1);
      return fail(s);
    }
  }
  return Status::kOk;
}

void CompoundFile::ApplyPending() {
  for (const auto& [off, len] : pending_zero_)
    (void)file_->Zero(off, static_cast<std::size_t>(len));
  for (const auto& [pos, len] : pending_mini_zero_)
    if (mini_chain_valid_)
      (void)WriteRegular(mini_chain_, pos, nullptr, static_cast<std::size_t>(len));
  for (const auto& [s, v] : pending_minifat_) minifat_.Set(s, v);
  for (const auto& [s, v] : pending_fat_) fat_.table().Set(s, v);
  pending_fat_.clear();
  pending_minifat_.clear();
  pending_zero_.clear();
  pending_mini_zero_.clear();
  if (deferred_) return;  // the tables are written when the deferral ends
  // Failures here only leak sectors; the dirty marks stay for the next flush.
  if (fat_.Flush(file_.get(), nullptr) != Status::kOk) return;
  (void)FlushMiniFat(nullptr);
}

Status CompoundFile::FlushMiniFat(
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>* undo) {
  const std::uint32_t ss = header_.sector_size();
  std::vector<std::uint8_t> buf(ss);
  for (std::uint32_t i : minifat_.DirtySectors()) {
    minifat_.EncodeSector(i, buf.data());
    const std::vector<std::uint8_t>* before = minifat_.Before(i);
    if (before != nullptr && undo != nullptr)
      undo->emplace_back(SectorOffset(minifat_chain_.At(i)), *before);
    CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(minifat_chain_.At(i)), buf.data(), ss));
    minifat_.ClearDirty(i);
    minifat_.ForgetBefore(i);
  }
  return Status::kOk;
}

void CompoundFile::Rollback() {
  touched_ = false;
  Status s = Load();
  if (s != Status::kOk) broken_ = s;
}

Status CompoundFile::Sync() {
  if (broken_ != Status::kOk) return broken_;
  if (!writable_) return Status::kOk;
  if (deferred_) CF_RETURN_IF_ERROR(EndDeferral());
  return file_->Sync();
}

void CompoundFile::DeferMetadata() {
  if (!writable_ || broken_ != Status::kOk || deferred_) return;
  deferred_ = true;
  fat_.table().KeepBefore(false);
  minifat_.KeepBefore(false);
  file_ = std::make_unique<WriteBuffer>(std::move(file_), kGatherBytes);
}

Status CompoundFile::EndDeferral() {
  if (broken_ != Status::kOk) return broken_;
  Status s = Flush();  // still deferred: writes the whole directory
  if (s == Status::kOk) {
    std::unique_ptr<File> base = static_cast<WriteBuffer*>(file_.get())->Release(&s);
    if (s == Status::kOk) file_ = std::move(base);
  }
  if (s != Status::kOk) {
    broken_ = s;
    return s;
  }
  deferred_ = false;
  fat_.table().KeepBefore(true);
  minifat_.KeepBefore(true);
  return Status::kOk;
}

void CompoundFile::CloseWritable() {
  (void)ShrinkMiniStream();
  if (deferred_ && EndDeferral() != Status::kOk) return;
  DropMiniWindow();
  // Cut free sectors off the end of the file.
  std::uint32_t used = fat_.table().UsedEnd();
  std::uint64_t size = (static_cast<std::uint64_t>(used) + 1) * header_.sector_size();
  if (used < fat_.file_sectors() && size < file_size_ && file_->SetSize(size) == Status::kOk) {
    file_size_ = size;
    fat_.SetFileSectors(used);
  }
  (void)file_->Sync();
}

// ---- element changes --------------------------------------------------------------------

Status CompoundFile::GrowDirectory() {
  // The directory moves, whole and grown by a quarter, into one new run of sectors (at the
  // end of the file, where a run is free). Keeping it in one run lets every tree change go
  // to disk in a single write (see Flush). The copy holds what the file's directory holds
  // now; the header switches to it (one write) before this change's entries are written,
  // and the old sectors are freed after. Growing by a quarter keeps the copying to a few
  // times the directory's final size in all.
  const std::uint32_t ss = header_.sector_size();
  const std::uint32_t per = ss / kDirEntrySize;
  const std::uint32_t old_len = dir_chain_.length();
  const std::uint32_t new_len = old_len + std::max<std::uint32_t>(old_len / 4, 1);
  ChainIndex chain;
  for (std::uint32_t k = 0; k < new_len; ++k) {
    std::uint32_t s = 0;
    CF_RETURN_IF_ERROR(fat_.Allocate(chain.empty() ? fat_.file_sectors() : chain.last() + 1, &s));
    if (!chain.empty()) fat_.table().Set(chain.last(), s);
    chain.Append(s);
  }
  dir_.AddSectors(per, new_len - old_len);
  // A document deferring its metadata writes the whole directory when the deferral ends.
  const std::vector<ChainIndex::Run> none;
  for (const ChainIndex::Run& r : deferred_ ? none : chain.runs()) {
    CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(r.first), dir_.raw(r.index * per),
                                      static_cast<std::size_t>(r.count) * ss));
    file_size_ =
        std::max(file_size_, SectorOffset(r.first) + static_cast<std::uint64_t>(r.count) * ss);
  }
  FreeRegularLater(dir_chain_, 0);
  dir_chain_ = std::move(chain);
  return Status::kOk;
}

void CompoundFile::DestroyBody(std::uint32_t storage, std::uint32_t id) {
  EnsureMiniFat();  // freeing needs the chains, and crossed ones are left alone
  dir_.Erase(storage, id);
  std::vector<std::uint32_t> todo{id};
  std::vector<std::uint32_t> kids;
  while (!todo.empty()) {
    std::uint32_t x = todo.back();
    todo.pop_back();
    const DirEntry& e = dir_.entry(x);
    if (e.type == kTypeStorage) {
      dir_.Children(x, &kids);
      todo.insert(todo.end(), kids.begin(), kids.end());
    } else if (e.type == kTypeStream && e.size > 0 && !crossed_.count(x)) {
      // A chain we cannot follow is left alone (its sectors leak) rather than freed wrongly.
      bool mini = false;
      ChainIndex chain;
      if (BuildStreamChain(e, &mini, &chain) == Status::kOk) {
        if (mini) {
          FreeMiniLater(chain, 0);
        } else {
          FreeRegularLater(chain, 0);
        }
      }
    }
    streams_.erase(x);
    crossed_.erase(x);
    dir_.Clear(x);
  }
  Touch(storage);
}

Status CompoundFile::CreateElement(std::uint32_t storage, const std::u16string& name,
                                   std::uint8_t type, bool replace, std::uint32_t* out) {
  if (broken_ != Status::kOk) return broken_;
  if (!writable_) return Status::kAccessDenied;
  if (!IsValidNewName(name)) return Status::kInvalidName;
  bool twin = false;
  std::uint32_t existing = dir_.Find(storage, name, &twin);
  // Replacing one of two elements of that name would leave the other answering to it.
  if (twin) return Status::kCorrupt;
  if (existing != kNoStream) {
    if (!replace) return Status::kExists;
    if (InUse(existing)) return Status::kAccessDenied;
  }
  std::uint32_t id = kNoStream;
  Status s = Change([&]() -> Status {
    if (existing != kNoStream) DestroyBody(storage, existing);
    id = dir_.TakeFreeEntry();
    if (id == kNoStream) {
      CF_RETURN_IF_ERROR(GrowDirectory());
      id = dir_.TakeFreeEntry();
    }
    DirEntry& e = dir_.mutable_entry(id);
    e = DirEntry();
    e.name = name;
    e.type = type;
    if (type == kTypeStorage) {
      e.ctime = e.mtime = Now();
      e.start = 0;
    } else {
      e.start = kEndOfChain;
    }
    dir_.MarkDirty(id);
    dir_.Insert(storage, id);
    Touch(storage);
    return Status::kOk;
  });
  if (s != Status::kOk) return s;
  *out = id;
  return Status::kOk;
}

Status CompoundFile::DestroyElement(std::uint32_t storage, const std::u16string& name) {
  if (broken_ != Status::kOk) return broken_;
  if (!writable_) return Status::kAccessDenied;
  std::uint32_t id = kNoStream;
  CF_RETURN_IF_ERROR(Lookup(storage, name, &id));
  if (InUse(id)) return Status::kAccessDenied;
  return Change([&]() -> Status {
    DestroyBody(storage, id);
    return Status::kOk;
  });
}

Status CompoundFile::RenameElement(std::uint32_t storage, const std::u16string& old_name,
                                   const std::u16string& new_name) {
  if (broken_ != Status::kOk) return broken_;
  if (!writable_) return Status::kAccessDenied;
  std::uint32_t id = kNoStream;
  CF_RETURN_IF_ERROR(Lookup(storage, old_name, &id));
  if (!IsValidNewName(new_name)) return Status::kInvalidName;
  std::uint32_t other = dir_.Find(storage, new_name);
  if (other != kNoStream && other != id) return Status::kExists;
  if (InUse(id)) return Status::kAccessDenied;
  return Change([&]() -> Status {
    dir_.Erase(storage, id);
    dir_.mutable_entry(id).name = new_name;
    dir_.MarkDirty(id);
    dir_.Insert(storage, id);
    Touch(storage);
    return Status::kOk;
  });
}

Status CompoundFile::SetClass(std::uint32_t id, const std::uint8_t clsid[16]) {
  return Change([&]() -> Status {
    std::memcpy(dir_.mutable_entry(id).clsid, clsid, 16);
    dir_.MarkDirty(id);
    return Status::kOk;
  });
}

Status CompoundFile::SetStateBits(std::uint32_t id, std::uint32_t bits, std::uint32_t mask) {
  return Change([&]() -> Status {
    DirEntry& e = dir_.mutable_entry(id);
    e.state_bits = (e.state_bits & ~mask) | (bits & mask);
    dir_.MarkDirty(id);
    return Status::kOk;
  });
}

Status CompoundFile::SetTimes(std::uint32_t id, const std::uint64_t* ctime,
                              const std::uint64_t* mtime) {
  return Change([&]() -> Status {
    DirEntry& e = dir_.mutable_entry(id);
    if (ctime != nullptr) e.ctime = *ctime;
    if (mtime != nullptr) e.mtime = *mtime;
    dir_.MarkDirty(id);
    // Setting the root's own time explicitly wins over the automatic one.
    if (id == kRootId && mtime != nullptr) touched_ = false;
    return Status::kOk;
  });
}

}  // namespace cf
