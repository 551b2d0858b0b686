// Opening and making documents, the open-element table, and the changes to elements.
#include "compound_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "byte_order.h"
#include "names.h"
#include "sectors.h"

namespace cf {

namespace {
// How often a reader reads the file again when a writer committed while it was reading.
constexpr int kReadAttempts = 5;
}  // namespace

CompoundFile::CompoundFile(std::unique_ptr<File> file, bool writable)
    : file_(std::move(file)), writable_(writable) {}

CompoundFile::~CompoundFile() {
  if (writable_ && broken_ == Status::kOk && !closed_) CloseWritable();
}

void CompoundFile::CloseWritable() {
  if (deferred_) {
    (void)EndDeferral();
  } else if (!transacted_) {
    (void)DurablePoint();
  }
  // Transacted: whatever was not committed is dropped; nothing was written for it that the
  // committed state reaches.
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
    doc->broken_ = s;  // nothing to write on the way out
    return s;
  }
  if (writable) doc->EnableUndo();
  *out = std::move(doc);
  return Status::kOk;
}

Status CompoundFile::ReadHeader(std::uint8_t out[kHeaderSize]) {
  std::size_t got = 0;
  CF_RETURN_IF_ERROR(file_->ReadAt(0, out, kHeaderSize, &got));
  if (got < kHeaderSize) std::memset(out + got, 0, kHeaderSize - got);
  if (writable_) return got < kHeaderSize ? Status::kInvalidHeader : Status::kOk;
  // A reader may read the header while a writer writes it: only two equal reads count.
  std::uint8_t again[kHeaderSize];
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    std::size_t got2 = 0;
    CF_RETURN_IF_ERROR(file_->ReadAt(0, again, kHeaderSize, &got2));
    if (got2 < kHeaderSize) std::memset(again + got2, 0, kHeaderSize - got2);
    if (got2 == got && std::memcmp(out, again, kHeaderSize) == 0)
      return got < kHeaderSize ? Status::kInvalidHeader : Status::kOk;
    std::memcpy(out, again, kHeaderSize);
    got = got2;
  }
  return Status::kInUse;
}

Status CompoundFile::Load() {
  for (int attempt = 0;; ++attempt) {
    Status s = LoadOnce();
    if (writable_) return s;
    // A reader checks that no writer committed while it read; if one did, what it read may
    // mix two states, so it reads again.
    std::uint8_t now[kHeaderSize];
    Status h = ReadHeader(now);
    bool same = h == Status::kOk && Load32(now + kHdrTransactionSignature) == committed_signature_;
    if (h == Status::kInvalidHeader && s == Status::kInvalidHeader) return s;  // too short
    if (same) return s;
    if (attempt + 1 == kReadAttempts) return Status::kInUse;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
  }
}

Status CompoundFile::LoadOnce() {
  // Bytes read for an earlier try may belong to another state.
  DropMiniWindow();
  file_window_.Drop();
  path_window_.Drop();
  stale_ = Status::kOk;
  // The header before the size: a writer grows the file before it commits, so the size
  // read after a header covers that header's state. Read the other way round, a commit
  // between the two gave a state larger than the size, which read as damaged with the
  // commit counter the same when checked again.
  std::uint8_t raw[kHeaderSize];
  CF_RETURN_IF_ERROR(ReadHeader(raw));
  CF_RETURN_IF_ERROR(file_->Size(&file_size_));
  committed_size_ = file_size_;
  committed_signature_ = Load32(raw + kHdrTransactionSignature);
  CF_RETURN_IF_ERROR(DecodeHeader(raw, kHeaderSize, &header_));
  path_.reset();
  if (!writable_) return LoadPath();
  return LoadTables();
}

Status CompoundFile::LoadTables() {
  CF_RETURN_IF_ERROR(fat_.Load(file_.get(), header_, file_size_));

  // Directory: its chain has no recorded length; it ends at ENDOFCHAIN.
  CF_RETURN_IF_ERROR(fat_.table().BuildChain(header_.first_dir_sector, kUnknownLength,
                                             fat_.chain_limit(), &chains_.dir));
  const std::uint32_t ss = header_.sector_size();
  const std::uint64_t entries = std::uint64_t{chains_.dir.length()} * (ss / kDirEntrySize);
  if (entries > kMaxRegId + std::uint64_t{1}) return Corrupt(Check::kDirectoryTooLarge);
  CF_RETURN_IF_ERROR(dir_.Load(static_cast<std::uint32_t>(entries), header_.major_version,
                               [this](std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
                                 return ReadRegular(chains_.dir, pos, dst, n);
                               }));
  if (writable_) {
    // Sectors the committed state reaches stay out of the writer's hands, whatever the FAT
    // says of them (see KeepReachedFree). And a reference past the end of the file would
    // come to life as the file grows, pointing into what this document writes there: a
    // damaged stream would read that as its own, and freeing it would free that. Such a
    // reference ends its chain instead; the next change writes the file so.
    const std::uint32_t limit = fat_.chain_limit();
    auto past = [limit](std::uint32_t s) { return s >= limit && s <= kMaxRegSect; };
    const DirEntry& root = dir_.entry(kRootId);
    const bool root_past = root.size > 0 && past(root.start);
    std::vector<std::uint32_t> starts{header_.first_dir_sector, header_.first_mini_fat_sector,
                                      root.start};
    std::vector<std::uint32_t> cut, links;  // entries and FAT links that reach past the end
    for (std::uint32_t id = 1; id < dir_.count(); ++id) {
      const DirEntry& e = dir_.entry(id);
      if (e.type != kTypeStream || e.size == 0 || IsMini(e.size)) continue;
      starts.push_back(e.start);
      if (past(e.start)) cut.push_back(id);
    }
    fat_.table().KeepReachedFree(limit, starts, &links);
    for (std::uint32_t p : links) fat_.table().Set(p, kEndOfChain);
    for (std::uint32_t id : cut) dir_.mutable_entry(id).start = kEndOfChain;
    if (root_past) dir_.mutable_entry(kRootId).start = kEndOfChain;
    if (past(header_.first_mini_fat_sector)) {
      header_.first_mini_fat_sector = kEndOfChain;
      header_.num_mini_fat_sectors = 0;
    }
    tables_shared_ = TablesShareSectors();
  }

  ResetDerived();
  return Status::kOk;
}

bool CompoundFile::TablesShareSectors() const {
  const std::uint32_t limit = fat_.chain_limit();
  ClaimBitmap owned(limit);
  auto list = [&](const std::vector<std::uint32_t>& sectors) {
    for (std::uint32_t s : sectors)
      if (s < limit && !owned.Claim(s, s)) return false;
    return true;
  };
  // A chain that does not build is not walked: what reads it reports that.
  auto chain = [&](std::uint32_t start, std::uint32_t needed) {
    ChainIndex c;
    return start > kMaxRegSect ||
           fat_.table().BuildChain(start, needed, limit, &c) != Status::kOk || owned.ClaimChain(c);
  };
  const DirEntry& root = dir_.entry(kRootId);
  const std::uint64_t mini = SectorsFor(root.size, header_.sector_size());
  return !(list(fat_.fat_sectors()) && list(fat_.difat_sectors()) &&
           owned.ClaimChain(chains_.dir) && chain(header_.first_mini_fat_sector, kUnknownLength) &&
           (root.size == 0 || mini > limit || chain(root.start, static_cast<std::uint32_t>(mini))));
}

void CompoundFile::ResetDerived() {
  // The mini FAT and the crossed-chain scan wait until something needs them (see
  // EnsureMiniFat): listing a file reads neither.
  minifat_loaded_ = false;
  minifat_status_ = Status::kOk;
  minifat_.Reset(header_.sector_size() / 4);
  chains_.minifat.Clear();
  chains_.mini.Clear();
  crossed_.clear();
  held_ = ClaimBitmap(0);
  mini_chain_valid_ = false;
  mini_chain_status_ = Status::kOk;
  mini_shared_ = false;
  mini_dangling_ = false;
  for (auto& [id, st] : streams_) st.valid = false;
  ledger_.Reset();
  unit_changed_ = false;
  touched_ = false;
  freed_mini_.clear();
}

Status CompoundFile::Verify() {
  if (writable_) return Status::kOk;
  if (stale_ != Status::kOk) return stale_;
  std::uint8_t bytes[4];
  std::size_t got = 0;
  Status s = file_->ReadAt(kHdrTransactionSignature, bytes, sizeof bytes, &got);
  if (s != Status::kOk) return s;
  if (got < sizeof bytes || Load32(bytes) != committed_signature_) stale_ = Status::kInUse;
  return stale_;
}

Status CompoundFile::Create(std::unique_ptr<File> file, std::shared_ptr<CompoundFile>* out,
                            std::uint16_t version, bool in_one_go) {
  std::shared_ptr<CompoundFile> doc(new CompoundFile(std::move(file), true));
  CompoundFile& d = *doc;
  // A compound file replaced here may have readers: the new file's commit counter goes on
  // from the old one, so that they see it change rather than a state that happens to
  // carry their number.
  std::uint32_t counter = 0;
  {
    std::uint8_t old[kHeaderSize];
    std::size_t got = 0;
    if (d.file_->ReadAt(0, old, kHeaderSize, &got) == Status::kOk && got == kHeaderSize &&
        std::memcmp(old, kSignature, sizeof kSignature) == 0)
      counter = Load32(old + kHdrTransactionSignature);
  }
  d.header_ = NewVersion3Header();
  if (version == kVersion4) {
    d.header_.major_version = kVersion4;
    d.header_.sector_shift = kSectorShift4;
  }
  d.header_.transaction_signature = counter;
  d.committed_signature_ = counter;
  d.fat_.InitEmpty(d.header_);
  d.minifat_.Reset(d.header_.entries_per_sector());
  d.minifat_loaded_ = true;
  d.mini_chain_valid_ = true;
  d.ledger_.Reset();
  d.file_size_ = 0;
  Status s = d.file_->SetSize(0);
  if (in_one_go) {
    d.DeferMetadata();
  } else {
    d.EnableUndo();
  }
  d.dir_.InitNew(d.header_.sector_size() / kDirEntrySize, d.header_.major_version);
  d.dir_.mutable_entry(kRootId).mtime = d.Now();
  if (s == Status::kOk) {
    d.unit_changed_ = true;
    if (in_one_go) {
      d.dir_unplaced_ = 1;  // placed after the data, when the build ends
    } else {
      std::uint32_t dir_sector = 0;
      s = d.AllocateSector(kFreeSect, &dir_sector);
      if (s == Status::kOk) {
        d.chains_.dir.Append(dir_sector);
        s = d.CommitUnit(true);
      }
    }
  }
  if (s != Status::kOk) {
    d.broken_ = s;
    return s;
  }
  *out = std::move(doc);
  return Status::kOk;
}

void CompoundFile::SetTransacted(bool on) {
  transacted_ = on;
  if (writable_ && !deferred_) EnableUndo();
}

// ---- lookups and the open-element table -------------------------------------------------

Status CompoundFile::Lookup(std::uint32_t storage, const std::u16string& name, std::uint32_t* id) {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (name.size() > kMaxNameChars) return Status::kNotFound;
  if (path_ != nullptr) {
    bool done = false;
    Status s = OnPath([&] { return path_->dir.Find(storage, name, id); }, &done);
    if (done) return s;
  }
  bool twin = false;
  std::uint32_t found = dir_.Find(storage, name, &twin);
  if (found == kNoStream) return Status::kNotFound;
  if (twin) return Corrupt(Check::kNameTwice);
  *id = found;
  return Status::kOk;
}

Status CompoundFile::Children(std::uint32_t storage, std::vector<std::uint32_t>* ids) {
  ids->clear();
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (path_ != nullptr) {
    bool done = false;
    Status s = OnPath([&] { return path_->dir.Children(storage, ids); }, &done);
    if (done) return s;
  }
  dir_.Children(storage, ids);
  return Status::kOk;
}

bool CompoundFile::InStorage(std::uint32_t id, std::uint32_t storage) const {
  if (path_ != nullptr) return path_->dir.owner(id) == storage;
  return dir_.Valid(id) && dir_.entry(id).type != kTypeUnused && dir_.owner(id) == storage;
}

Status CompoundFile::Acquire(std::uint32_t id) {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (open_.count(id)) return Status::kAccessDenied;
  if (path_ != nullptr) {
    bool done = false;
    Status s = OnPath([&] { return AcquireOnPath(id); }, &done);
    if (done) return s;
  }
  if (dir_.entry(id).type == kTypeStream) {
    EnsureMiniFat();
    // A reader's mini FAT may come from a later state than its directory: then what looks
    // damaged is only mixed, and the answer is "in use".
    if (minifat_status_ == Status::kInUse) return minifat_status_;
    if (crossed_.count(id)) return Corrupt(Check::kCrossedChain);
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

// ---- element changes --------------------------------------------------------------------

void CompoundFile::Touch(std::uint32_t storage) {
  if (storage == kRootId || storage == kNoStream) return;  // the root follows every change
  // To the second, like the root's (see CommitUnit).
  std::uint64_t now = Now();
  const DirEntry& e = dir_.entry(storage);
  if (now >= e.mtime + 10000000ull || now < e.mtime) dir_.mutable_entry(storage).mtime = now;
}

Status CompoundFile::GrowDirectory() {
  // New sectors go at the end of the directory's chain, several at once so that a growing
  // directory takes few runs. Building in one go, one at a time (a file built so keeps no
  // unused directory sectors), placed when the build ends: the directory is written then,
  // in one run after the data.
  const std::uint32_t per = header_.sector_size() / kDirEntrySize;
  if (deferred_) {
    dir_.AddSectors(per, 1);
    ++dir_unplaced_;
    return Status::kOk;
  }
  const std::uint32_t add = std::clamp<std::uint32_t>(chains_.dir.length() / 8, 1, 64);
  SaveChains();
  CF_RETURN_IF_ERROR(ExtendRegular(&chains_.dir, add));
  dir_.AddSectors(per, add);
  return Status::kOk;
}

Status CompoundFile::DestroyBody(std::uint32_t storage, std::uint32_t id) {
  EnsureMiniFat();  // freeing needs the chains, and crossed ones are left alone
  if (minifat_status_ == Status::kReadFault) return minifat_status_;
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
      Status s = BuildStreamChain(e, &mini, &chain);
      if (s == Status::kOk) {
        if (mini) {
          FreeMini(chain, 0);
        } else {
          FreeRegular(chain, 0);
        }
      } else if (s != Status::kCorrupt) {
        return s;
      }
    }
    streams_.erase(x);
    if (crossed_.count(x) != 0) {
      saved_crossed_.Before(crossed_, undo_);
      crossed_.erase(x);
    }
    dir_.Clear(x);
  }
  Touch(storage);
  return Status::kOk;
}

Status CompoundFile::CreateElement(std::uint32_t storage, const std::u16string& name,
                                   std::uint8_t type, bool replace, std::uint32_t* out) {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (!writable_) return Status::kAccessDenied;
  if (!IsValidNewName(name)) return Status::kInvalidName;
  bool twin = false;
  std::uint32_t existing = dir_.Find(storage, name, &twin);
  // Replacing one of two elements of that name would leave the other answering to it.
  if (twin) return Corrupt(Check::kNameTwice);
  if (existing != kNoStream) {
    if (!replace) return Status::kExists;
    if (InUse(existing)) return Status::kAccessDenied;
  }
  std::uint32_t id = kNoStream;
  Status s = Change([&]() -> Status {
    if (existing != kNoStream) CF_RETURN_IF_ERROR(DestroyBody(storage, existing));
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
    dir_.Insert(storage, id);
    Touch(storage);
    return Status::kOk;
  });
  if (s != Status::kOk) return s;
  *out = id;
  return Status::kOk;
}

Status CompoundFile::DestroyElement(std::uint32_t storage, const std::u16string& name) {
  if (!writable_ && broken_ == Status::kOk && !closed_) return Status::kAccessDenied;
  std::uint32_t id = kNoStream;
  CF_RETURN_IF_ERROR(Lookup(storage, name, &id));
  if (InUse(id)) return Status::kAccessDenied;
  return Change([&]() -> Status { return DestroyBody(storage, id); });
}

Status CompoundFile::RenameElement(std::uint32_t storage, const std::u16string& old_name,
                                   const std::u16string& new_name) {
  if (!writable_ && broken_ == Status::kOk && !closed_) return Status::kAccessDenied;
  std::uint32_t id = kNoStream;
  CF_RETURN_IF_ERROR(Lookup(storage, old_name, &id));
  if (!IsValidNewName(new_name)) return Status::kInvalidName;
  std::uint32_t other = dir_.Find(storage, new_name);
  if (other != kNoStream && other != id) return Status::kExists;
  if (InUse(id)) return Status::kAccessDenied;
  return Change([&]() -> Status {
    dir_.Erase(storage, id);
    dir_.mutable_entry(id).name = new_name;
    dir_.Insert(storage, id);
    Touch(storage);
    return Status::kOk;
  });
}

Status CompoundFile::SetClass(std::uint32_t id, const std::uint8_t clsid[16]) {
  return Change([&]() -> Status {
    std::memcpy(dir_.mutable_entry(id).clsid, clsid, 16);
    return Status::kOk;
  });
}

Status CompoundFile::SetStateBits(std::uint32_t id, std::uint32_t bits, std::uint32_t mask) {
  return Change([&]() -> Status {
    DirEntry& e = dir_.mutable_entry(id);
    e.state_bits = (e.state_bits & ~mask) | (bits & mask);
    return Status::kOk;
  });
}

Status CompoundFile::SetTimes(std::uint32_t id, const std::uint64_t* ctime,
                              const std::uint64_t* mtime) {
  return Change([&]() -> Status {
    DirEntry& e = dir_.mutable_entry(id);
    if (ctime != nullptr) e.ctime = *ctime;
    if (mtime != nullptr) e.mtime = *mtime;
    // Setting the root's own time explicitly wins over the automatic one.
    if (id == kRootId && mtime != nullptr) touched_ = false;
    return Status::kOk;
  });
}

}  // namespace cf
