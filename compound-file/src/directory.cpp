// Loading the directory, the index of owners, tree parents and free entries, what changed
// since the last commit, and undo.
#include <algorithm>
#include <cstring>

#include "directory.h"

namespace cf {

Status Directory::Load(std::uint32_t n, std::uint16_t version, const Reader& read) {
  // Everything is read before the old state is replaced.
  DirEntries entries;
  entries.reserve(n);
  constexpr std::uint32_t kChunk = 512;  // entries: 64 KiB, reused
  RawBytes buf(std::size_t{std::min(n, kChunk)} * kDirEntrySize);
  for (std::uint32_t i = 0; i < n;) {
    const std::uint32_t k = std::min(n - i, kChunk);
    CF_RETURN_IF_ERROR(
        read(std::uint64_t{i} * kDirEntrySize, buf.data(), std::size_t{k} * kDirEntrySize));
    for (std::uint32_t j = 0; j < k; ++j) {
      entries.emplace_back();  // each entry is built once, decoded where it lies
      DecodeEntry(buf.data() + std::size_t{j} * kDirEntrySize, version, &entries.back());
    }
    i += k;
  }
  version_ = version;
  holds_bytes_ = false;
  raw_ = RawBytes();
  entries_ = std::move(entries);
  changed_.assign(n, 0);
  changed_list_.clear();
  for (UndoImages<Image>& l : levels_) l = UndoImages<Image>();
  for (int l = 0; l < kUndoLevels; ++l) marks_.Restart(l);
  return Index();
}

Status Directory::Index() {
  const std::uint32_t n = count();
  parent_.assign(n, kNoStream);
  owner_.assign(n, kNoStream);
  free_ = {};
  tree_state_.clear();
  sorted_.clear();
  twins_.clear();
  if (n == 0 || entries_[0].type != kTypeRoot) return Corrupt(Check::kRootNotRoot);

  // The walk below visits entries in tree order, which jumps about the directory: in a
  // directory of megabytes, reading each entry's links from the entry itself (about 100
  // bytes) missed the cache nearly every step, four tenths of opening a file of 100,000
  // elements for writing. There the links are gathered first, in one pass in id order, into
  // 16 bytes each; a smaller directory stays in the cache and is read in place.
  struct Links {
    std::uint32_t left, right, child;
    std::uint8_t type;
  };
  constexpr std::uint32_t kGatherFrom = 32768;  // entries: 3 MiB of them
  std::vector<Links, TableAllocator<Links>> gathered;
  if (n >= kGatherFrom) {
    gathered.resize(n);  // every element written below
    for (std::uint32_t i = 0; i < n; ++i) {
      const DirEntry& e = entries_[i];
      gathered[i] = Links{e.left, e.right, e.child, e.type};
    }
  }
  auto links = [&](std::uint32_t id) {
    if (!gathered.empty()) return gathered[id];
    const DirEntry& e = entries_[id];
    return Links{e.left, e.right, e.child, e.type};
  };
  std::vector<std::uint8_t> seen(n, 0);
  seen[0] = 1;
  std::vector<std::uint32_t> storages{0};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;  // (id, tree parent)
  while (!storages.empty()) {
    std::uint32_t s = storages.back();
    storages.pop_back();
    const std::uint32_t child = links(s).child;
    if (child == kNoStream) continue;
    if (s != kRootId && child >= n) {
      // Elements outside the directory are no elements: the storage reads as empty and the
      // rest of the file still opens (the checker reports the link). A root with nothing
      // in it would hide the whole file, so there it stays a fault.
      entries_[s].child = kNoStream;
      continue;
    }
    nodes.emplace_back(child, kNoStream);
    while (!nodes.empty()) {
      auto [id, par] = nodes.back();
      nodes.pop_back();
      if (id >= n) return Corrupt(Check::kEntryId);
      if (seen[id]) return Corrupt(Check::kEntryTwice);
      seen[id] = 1;
      const Links e = links(id);
      if (e.type == kTypeUnused || e.type == kTypeRoot) return Corrupt(Check::kEntryUnused);
      parent_[id] = par;
      owner_[id] = s;
      if (e.left != kNoStream) nodes.emplace_back(e.left, id);
      if (e.right != kNoStream) nodes.emplace_back(e.right, id);
      if (e.type == kTypeStorage) storages.push_back(id);
    }
  }
  std::vector<std::uint32_t> unused;
  for (std::uint32_t i = 0; i < n; ++i)
    if (links(i).type == kTypeUnused && !seen[i]) unused.push_back(i);
  free_ = decltype(free_)(std::greater<>(), std::move(unused));
  return Status::kOk;
}

void Directory::InitNew(std::uint32_t entries_per_sector, std::uint16_t version) {
  version_ = version;
  entries_.clear();
  holds_bytes_ = true;
  raw_.clear();
  parent_.clear();
  owner_.clear();
  free_ = {};
  changed_.clear();
  changed_list_.clear();
  tree_state_.clear();
  sorted_.clear();
  twins_.clear();
  for (UndoImages<Image>& l : levels_) l = UndoImages<Image>();
  AddSectors(entries_per_sector, 1);
  free_.pop();  // entry 0, the root
  DirEntry& root = Edit(0);
  root.name = u"Root Entry";
  root.type = kTypeRoot;
  root.color = kBlack;
  root.start = kEndOfChain;
  root.size = 0;
}

void Directory::AddSectors(std::uint32_t per, std::uint32_t count) {
  Save(kNoItem);
  const std::uint32_t old = this->count();
  const std::uint32_t n = old + per * count;
  entries_.resize(n);
  parent_.resize(n, kNoStream);
  owner_.resize(n, kNoStream);
  changed_.resize(n, 0);
  if (holds_bytes_) {
    raw_.resize(std::size_t{n} * kDirEntrySize);
    for (std::uint32_t i = old; i < n; ++i)
      EncodeUnused(raw_.data() + std::size_t{i} * kDirEntrySize);
  }
  for (std::uint32_t i = old; i < n; ++i) free_.push(i);
}

std::uint32_t Directory::TakeFreeEntry() {
  if (free_.empty()) return kNoStream;
  std::uint32_t id = free_.top();
  free_.pop();
  Edit(id);
  return id;
}

void Directory::Clear(std::uint32_t id) {
  Edit(id) = DirEntry();
  parent_[id] = kNoStream;
  owner_[id] = kNoStream;
  Forget(id);
  free_.push(id);
}

// ---- changes and undo -------------------------------------------------------------------

void Directory::Save(std::uint32_t id) {
  SaveForUndo(marks_, levels_, count(), id, [&] {
    Image image{id, changed_[id], entries_[id], {}};
    if (holds_bytes_)
      std::memcpy(image.raw, raw_.data() + std::size_t{id} * kDirEntrySize, kDirEntrySize);
    return image;
  });
}

DirEntry& Directory::Edit(std::uint32_t id) {
  Save(id);
  if (!changed_[id]) {
    changed_[id] = 1;
    changed_list_.push_back(id);
  }
  return entries_[id];
}

std::vector<std::uint32_t> Directory::ChangedSectors(std::uint32_t per) {
  std::vector<std::uint32_t> sectors;
  std::vector<std::uint32_t> kept;
  for (std::uint32_t id : changed_list_) {
    if (id >= changed_.size() || !changed_[id]) continue;
    if (holds_bytes_)
      EncodeEntry(entries_[id], version_, raw_.data() + std::size_t{id} * kDirEntrySize);
    sectors.push_back(id / per);
    kept.push_back(id);
  }
  changed_list_ = std::move(kept);  // without entries dropped by an undo
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  return sectors;
}

void Directory::EncodeSector(std::uint32_t k, std::uint32_t per, const std::uint8_t* committed,
                             std::uint8_t* out) const {
  const std::uint32_t first = k * per;
  if (holds_bytes_) {
    std::memcpy(out, raw_.data() + std::size_t{first} * kDirEntrySize,
                std::size_t{per} * kDirEntrySize);
    return;
  }
  for (std::uint32_t i = 0; i < per; ++i) {
    std::uint8_t* p = out + std::size_t{i} * kDirEntrySize;
    const std::uint32_t id = first + i;
    if (id < count() && changed_[id])
      EncodeEntry(entries_[id], version_, p);
    else if (committed != nullptr)
      std::memcpy(p, committed + std::size_t{i} * kDirEntrySize, kDirEntrySize);
    else
      EncodeUnused(p);
  }
}

void Directory::ClearChanged() {
  for (std::uint32_t id : changed_list_)
    if (id < changed_.size()) changed_[id] = 0;
  changed_list_.clear();
}

void Directory::EnableUndo(int level, bool on) {
  marks_.Enable(level, on);
  levels_[level] = UndoImages<Image>();
}

void Directory::Keep(int level) {
  levels_[level] = UndoImages<Image>();
  marks_.Restart(level);
}

void Directory::Undo(int level) {
  UndoImages<Image>& l = levels_[level];
  if (!l.sized) {
    // Nothing changed since the level began (a revert after a commit, a call that failed
    // before it reached the directory): the index still holds, and rebuilding it would cost
    // as much as the open.
    Keep(level);
    return;
  }
  if (l.count != count()) {
    entries_.resize(l.count);
    if (holds_bytes_) raw_.resize(std::size_t{l.count} * kDirEntrySize);
    changed_.resize(l.count);
  }
  for (auto it = l.images.rbegin(); it != l.images.rend(); ++it) {
    entries_[it->id] = it->entry;
    if (holds_bytes_)
      std::memcpy(raw_.data() + std::size_t{it->id} * kDirEntrySize, it->raw, kDirEntrySize);
    changed_[it->id] = it->changed;
    if (it->changed) changed_list_.push_back(it->id);
  }
  Keep(level);
  // The trees were sound before the level began; only the derived index is rebuilt.
  (void)Index();
}

}  // namespace cf
