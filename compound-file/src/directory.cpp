#include "directory.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "endian.h"
#include "names.h"

namespace cf {

namespace {

void DecodeEntry(const std::uint8_t* p, std::uint16_t version, DirEntry* e) {
  std::uint32_t units = Load16(p + kDeNameLength) / 2;
  if (units > kMaxNameChars) units = kMaxNameChars;  // 32 units hold 31 and the terminator
  std::uint32_t len = 0;
  while (len < units && Load16(p + kDeName + 2 * len) != 0) ++len;
  e->name.resize(len);
  for (std::uint32_t i = 0; i < len; ++i)
    e->name[i] = static_cast<char16_t>(Load16(p + kDeName + 2 * i));
  e->type = p[kDeType];
  e->color = p[kDeColor];
  e->left = Load32(p + kDeLeft);
  e->right = Load32(p + kDeRight);
  e->child = Load32(p + kDeChild);
  std::memcpy(e->clsid, p + kDeClsid, 16);
  e->state_bits = Load32(p + kDeStateBits);
  e->ctime = Load64(p + kDeCreationTime);
  e->mtime = Load64(p + kDeModifiedTime);
  e->start = Load32(p + kDeStartSector);
  // Old version-3 writers left garbage in the high half of the size.
  e->size = version == kVersion3 ? Load32(p + kDeSize) : Load64(p + kDeSize);
}

void EncodeUnused(std::uint8_t* p) {
  std::memset(p, 0, kDirEntrySize);
  Store32(p + kDeLeft, kNoStream);
  Store32(p + kDeRight, kNoStream);
  Store32(p + kDeChild, kNoStream);
}

}  // namespace

Status Directory::Load(std::uint32_t n, std::uint16_t version, bool keep_raw, const Reader& read) {
  // Everything is read before the old state is replaced.
  DirEntries entries;
  entries.reserve(n);
  auto decode = [&](const std::uint8_t* p, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      entries.emplace_back();  // each entry is built once, decoded where it lies
      DecodeEntry(p + std::size_t{i} * kDirEntrySize, version, &entries.back());
    }
  };
  RawBytes bytes;
  if (keep_raw) {
    bytes.resize(std::size_t{n} * kDirEntrySize);  // not zeroed: read over
    CF_RETURN_IF_ERROR(read(0, bytes.data(), bytes.size()));
    decode(bytes.data(), n);
  } else {
    constexpr std::uint32_t kChunk = 512;  // entries: 64 KiB, reused
    RawBytes buf(std::size_t{std::min(n, kChunk)} * kDirEntrySize);
    for (std::uint32_t i = 0; i < n;) {
      const std::uint32_t k = std::min(n - i, kChunk);
      CF_RETURN_IF_ERROR(
          read(std::uint64_t{i} * kDirEntrySize, buf.data(), std::size_t{k} * kDirEntrySize));
      decode(buf.data(), k);
      i += k;
    }
  }
  version_ = version;
  raw_ = std::move(bytes);
  entries_ = std::move(entries);
  parent_.assign(n, kNoStream);
  owner_.assign(n, kNoStream);
  free_ = {};
  marks_.assign(n, 0);
  marked_.clear();
  tree_state_.clear();
  sorted_.clear();
  twins_.clear();
  if (n == 0 || entries_[0].type != kTypeRoot) return Status::kCorrupt;

  std::vector<std::uint8_t> seen(n, 0);
  seen[0] = 1;
  std::vector<std::uint32_t> storages{0};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;  // (id, tree parent)
  while (!storages.empty()) {
    std::uint32_t s = storages.back();
    storages.pop_back();
    if (entries_[s].child == kNoStream) continue;
    if (s != kRootId && entries_[s].child >= n) {
      // Elements outside the directory are no elements: the storage reads as empty and the
      // rest of the file still opens (the checker reports the link). A root with nothing
      // in it would hide the whole file, so there it stays a fault.
      entries_[s].child = kNoStream;
      continue;
    }
    nodes.emplace_back(entries_[s].child, kNoStream);
    while (!nodes.empty()) {
      auto [id, par] = nodes.back();
      nodes.pop_back();
      if (id >= n || seen[id]) return Status::kCorrupt;
      seen[id] = 1;
      const DirEntry& e = entries_[id];
      if (e.type == kTypeUnused || e.type == kTypeRoot) return Status::kCorrupt;
      parent_[id] = par;
      owner_[id] = s;
      if (e.left != kNoStream) nodes.emplace_back(e.left, id);
      if (e.right != kNoStream) nodes.emplace_back(e.right, id);
      if (e.type == kTypeStorage) storages.push_back(id);
    }
  }
  std::vector<std::uint32_t> unused;
  for (std::uint32_t i = 0; i < n; ++i)
    if (entries_[i].type == kTypeUnused && !seen[i]) unused.push_back(i);
  free_ = decltype(free_)(std::greater<>(), std::move(unused));
  return Status::kOk;
}

void Directory::InitNew(std::uint32_t entries_per_sector, std::uint16_t version) {
  version_ = version;
  entries_.clear();
  raw_.clear();
  parent_.clear();
  owner_.clear();
  free_ = {};
  marks_.clear();
  marked_.clear();
  tree_state_.clear();
  sorted_.clear();
  twins_.clear();
  AddSectors(entries_per_sector, 1);
  free_.pop();  // entry 0, the root
  DirEntry& root = entries_[0];
  root.name = u"Root Entry";
  root.type = kTypeRoot;
  root.color = kBlack;
  root.start = kEndOfChain;
  root.size = 0;
  MarkDirty(0);
}

void Directory::AddSectors(std::uint32_t per, std::uint32_t count) {
  const std::uint32_t old = this->count();
  const std::uint32_t n = old + per * count;
  entries_.resize(n);
  raw_.resize(std::size_t{n} * kDirEntrySize);
  parent_.resize(n, kNoStream);
  owner_.resize(n, kNoStream);
  marks_.resize(n, 0);
  for (std::uint32_t i = old; i < n; ++i) {
    EncodeUnused(raw_.data() + std::size_t{i} * kDirEntrySize);
    free_.push(i);
  }
}

std::uint32_t Directory::TakeFreeEntry() {
  if (free_.empty()) return kNoStream;
  std::uint32_t id = free_.top();
  free_.pop();
  Mark(id, kMarkUsed | kMarkLink);
  marks_[id] &= static_cast<std::uint8_t>(~kMarkUnused);
  return id;
}

void Directory::Clear(std::uint32_t id) {
  entries_[id] = DirEntry();
  parent_[id] = kNoStream;
  owner_[id] = kNoStream;
  tree_state_.erase(id);
  sorted_.erase(id);
  twins_.erase(id);
  free_.push(id);
  MarkLink(id);
  if (marks_[id] & kMarkUsed) {
    marks_[id] &= static_cast<std::uint8_t>(~kMarkUsed);
  } else {
    Mark(id, kMarkUnused);
  }
}

void Directory::Encode(std::uint32_t id) {
  std::uint8_t* p = raw_.data() + std::size_t{id} * kDirEntrySize;
  const DirEntry& e = entries_[id];
  if (e.type == kTypeUnused) {
    EncodeUnused(p);
    return;
  }
  std::memset(p + kDeName, 0, 64);
  std::size_t len = std::min<std::size_t>(e.name.size(), kMaxNameChars);
  for (std::size_t i = 0; i < len; ++i) Store16(p + kDeName + 2 * i, e.name[i]);
  Store16(p + kDeNameLength, static_cast<std::uint16_t>((len + 1) * 2));
  p[kDeType] = e.type;
  p[kDeColor] = e.color;
  Store32(p + kDeLeft, e.left);
  Store32(p + kDeRight, e.right);
  Store32(p + kDeChild, e.child);
  std::memcpy(p + kDeClsid, e.clsid, 16);
  Store32(p + kDeStateBits, e.state_bits);
  Store64(p + kDeCreationTime, e.ctime);
  Store64(p + kDeModifiedTime, e.mtime);
  Store32(p + kDeStartSector, e.start);
  if (version_ == kVersion3) {
    Store32(p + kDeSize, static_cast<std::uint32_t>(e.size));
    Store32(p + kDeSize + 4, 0);
  } else {
    Store64(p + kDeSize, e.size);
  }
}

std::vector<std::uint32_t> Directory::TakeDirtySectors(std::uint32_t per,
                                                       std::vector<std::uint8_t>* before,
                                                       std::size_t* tree_count) {
  std::vector<std::uint8_t> marks;
  const std::vector<std::uint32_t> ids = TakeMarked(&marks);
  std::set<std::uint32_t> sectors, tree;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (marks[i] & kMarkDirty) sectors.insert(ids[i] / per);
    if (marks[i] & kMarkLink) tree.insert(ids[i] / per);
  }
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> placed;
  auto place = [&](std::uint32_t s, bool want_tree) {
    if (sectors.count(s) && tree.count(s) == (want_tree ? 1u : 0u) && placed.insert(s).second)
      out.push_back(s);
  };
  // Sectors without tree changes (times, sizes, starts; the root's first).
  place(0, false);
  for (std::uint32_t s : sectors) place(s, false);
  const std::size_t plain = out.size();
  // Then the tree: new entries before links to them, cleared entries after links away.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (marks[i] & kMarkUsed) place(ids[i] / per, true);
  place(0, true);
  std::set<std::uint32_t> last_set;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (marks[i] & kMarkUnused) last_set.insert(ids[i] / per);
  for (std::uint32_t s : sectors)
    if (!last_set.count(s)) place(s, true);
  for (std::uint32_t s : last_set) place(s, true);
  *tree_count = out.size() - plain;
  const std::size_t sector_bytes = std::size_t{per} * kDirEntrySize;
  before->clear();
  for (std::uint32_t s : out)
    before->insert(before->end(), raw_.begin() + s * sector_bytes,
                   raw_.begin() + (s + 1) * sector_bytes);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (marks[i] & kMarkDirty) Encode(ids[i]);
  return out;
}

std::vector<std::uint32_t> Directory::TakeMarked(std::vector<std::uint8_t>* marks) {
  std::vector<std::uint32_t> ids;
  ids.swap(marked_);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  marks->resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    (*marks)[i] = marks_[ids[i]];
    marks_[ids[i]] = 0;
  }
  return ids;
}

void Directory::EncodeChanged() {
  for (std::uint32_t id : marked_) {
    if (marks_[id] & kMarkDirty) Encode(id);
    marks_[id] = 0;
  }
  marked_.clear();
}

// ---- lookups ----------------------------------------------------------------------------

void Directory::Children(std::uint32_t storage, std::vector<std::uint32_t>* out) const {
  out->clear();
  std::vector<std::uint32_t> stack;
  std::uint32_t x = Root(storage);
  while (x != kNoStream || !stack.empty()) {
    while (x != kNoStream) {
      stack.push_back(x);
      x = entries_[x].left;
    }
    x = stack.back();
    stack.pop_back();
    out->push_back(x);
    x = entries_[x].right;
  }
}

bool Directory::Ordered(std::uint32_t storage) const {
  std::vector<std::uint32_t> ids;
  Children(storage, &ids);
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (CompareNames(entries_[ids[i - 1]].name, entries_[ids[i]].name) >= 0) return false;
  return true;
}

std::uint8_t Directory::Classify(std::uint32_t storage) const {
  std::vector<std::uint32_t> ids;
  Children(storage, &ids);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (CompareNames(entries_[ids[i - 1]].name, entries_[ids[i]].name) >= 0) {
      tree_state_[storage] = kTreeUnordered;
      // Out of order, it may also hold one name twice (an ordered tree cannot).
      auto less = [this](std::uint32_t a, std::uint32_t b) {
        return CompareNames(entries_[a].name, entries_[b].name) < 0;
      };
      std::sort(ids.begin(), ids.end(), less);
      for (std::size_t k = 1; k < ids.size(); ++k) {
        if (!less(ids[k - 1], ids[k])) {
          twins_.insert(storage);
          break;
        }
      }
      return kTreeUnordered;
    }
  }
  // Deeper than a red-black tree of this size may be: searching it would cost up to one
  // comparison per element.
  std::uint32_t bound = 2;
  for (std::size_t m = ids.size() + 1; m > 1; m >>= 1) bound += 2;
  std::uint32_t depth = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  if (Root(storage) != kNoStream) stack.emplace_back(Root(storage), 1);
  while (!stack.empty()) {
    auto [x, d] = stack.back();
    stack.pop_back();
    depth = std::max(depth, d);
    if (entries_[x].left != kNoStream) stack.emplace_back(entries_[x].left, d + 1);
    if (entries_[x].right != kNoStream) stack.emplace_back(entries_[x].right, d + 1);
  }
  if (depth <= bound) {
    tree_state_[storage] = kTreeSearchable;
    return kTreeSearchable;
  }
  sorted_[storage] = Sorted{std::move(ids), 0};
  tree_state_[storage] = kTreeDeep;
  return kTreeDeep;
}

std::uint32_t Directory::Find(std::uint32_t storage, const std::u16string& name, bool* twin) const {
  auto it = tree_state_.find(storage);
  const std::uint8_t state = it == tree_state_.end() ? Classify(storage) : it->second;
  if (twin != nullptr) *twin = false;
  if (twins_.count(storage) != 0) {
    // Any name here may be held twice: whichever element a search met first, the caller
    // could be handed the other's data, so the whole tree is counted. One element named
    // exactly `name` is the one meant, though: a writer with an older case table may have
    // made names that only ours takes for one (U+1EA0 and U+1EA1).
    std::vector<std::uint32_t> ids;
    Children(storage, &ids);
    std::uint32_t found = kNoStream, exact = kNoStream;
    int equal = 0, exacts = 0;
    for (std::uint32_t id : ids) {
      if (CompareNames(name, entries_[id].name) != 0) continue;
      if (found == kNoStream) found = id;
      ++equal;
      if (entries_[id].name == name) {
        exact = id;
        ++exacts;
      }
    }
    if (exacts == 1) return exact;
    if (equal > 1 && twin != nullptr) *twin = true;
    return found;
  }
  if (state == kTreeSearchable || state == kTreeValid) {
    std::uint32_t x = Root(storage);
    while (x != kNoStream) {
      int c = CompareNames(name, entries_[x].name);
      if (c == 0) return x;
      x = c < 0 ? entries_[x].left : entries_[x].right;
    }
    return kNoStream;
  }
  if (state == kTreeDeep) {
    Sorted& sorted = sorted_[storage];
    const std::vector<std::uint32_t>& ids = sorted.ids;
    // A walk in order (list, then open each) asks for the element after the last one found.
    if (sorted.last + 1 < ids.size() &&
        CompareNames(entries_[ids[sorted.last + 1]].name, name) == 0)
      return ids[++sorted.last];
    auto at = std::lower_bound(ids.begin(), ids.end(), name,
                               [this](std::uint32_t id, const std::u16string& key) {
                                 return CompareNames(entries_[id].name, key) < 0;
                               });
    if (at == ids.end() || CompareNames(entries_[*at].name, name) != 0) return kNoStream;
    sorted.last = static_cast<std::size_t>(at - ids.begin());
    return *at;
  }
  // A tree out of the format's order (some writers compare differently): scan it.
  std::vector<std::uint32_t> ids;
  Children(storage, &ids);
  for (std::uint32_t id : ids)
    if (CompareNames(name, entries_[id].name) == 0) return id;
  return kNoStream;
}

// ---- red-black maintenance --------------------------------------------------------------

namespace {

// Black height of the subtree at n, or -1 when it breaks a red-black rule.
int BlackHeight(const DirEntries& e, std::uint32_t n) {
  if (n == kNoStream) return 1;
  const DirEntry& d = e[n];
  if (d.color != kRed && d.color != kBlack) return -1;
  if (d.color == kRed) {
    if ((d.left != kNoStream && e[d.left].color != kBlack) ||
        (d.right != kNoStream && e[d.right].color != kBlack))
      return -1;
  }
  int l = BlackHeight(e, d.left);
  if (l < 0) return -1;
  int r = BlackHeight(e, d.right);
  if (r < 0 || l != r) return -1;
  return l + (d.color == kBlack ? 1 : 0);
}

}  // namespace

bool Directory::IsValidRedBlack(std::uint32_t storage) const {
  std::uint32_t root = Root(storage);
  if (root == kNoStream) return true;
  if (entries_[root].color != kBlack) return false;
  if (!Ordered(storage)) return false;
  // Bound the depth before recursing: a valid tree of n nodes is at most 2*log2(n+1) deep.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{root, 1}};
  std::size_t n = 0;
  std::uint32_t depth = 0;
  while (!stack.empty()) {
    auto [x, d] = stack.back();
    stack.pop_back();
    ++n;
    depth = std::max(depth, d);
    if (entries_[x].left != kNoStream) stack.emplace_back(entries_[x].left, d + 1);
    if (entries_[x].right != kNoStream) stack.emplace_back(entries_[x].right, d + 1);
  }
  std::uint32_t bound = 2;
  for (std::size_t m = n + 1; m > 1; m >>= 1) bound += 2;
  if (depth > bound) return false;
  return BlackHeight(entries_, root) > 0;
}

void Directory::SetRoot(std::uint32_t storage, std::uint32_t id) {
  entries_[storage].child = id;
  MarkLink(storage);
  if (id != kNoStream) parent_[id] = kNoStream;
}

void Directory::SetLeft(std::uint32_t n, std::uint32_t v) {
  entries_[n].left = v;
  MarkLink(n);
}

void Directory::SetRight(std::uint32_t n, std::uint32_t v) {
  entries_[n].right = v;
  MarkLink(n);
}

void Directory::SetColor(std::uint32_t n, std::uint8_t c) {
  if (n == kNoStream || entries_[n].color == c) return;
  entries_[n].color = c;
  MarkLink(n);
}

void Directory::RotateLeft(std::uint32_t storage, std::uint32_t x) {
  std::uint32_t y = entries_[x].right;
  SetRight(x, entries_[y].left);
  if (entries_[y].left != kNoStream) parent_[entries_[y].left] = x;
  std::uint32_t px = parent_[x];
  if (px == kNoStream) {
    SetRoot(storage, y);
  } else if (x == entries_[px].left) {
    SetLeft(px, y);
  } else {
    SetRight(px, y);
  }
  parent_[y] = px;
  SetLeft(y, x);
  parent_[x] = y;
}

void Directory::RotateRight(std::uint32_t storage, std::uint32_t x) {
  std::uint32_t y = entries_[x].left;
  SetLeft(x, entries_[y].right);
  if (entries_[y].right != kNoStream) parent_[entries_[y].right] = x;
  std::uint32_t px = parent_[x];
  if (px == kNoStream) {
    SetRoot(storage, y);
  } else if (x == entries_[px].right) {
    SetRight(px, y);
  } else {
    SetLeft(px, y);
  }
  parent_[y] = px;
  SetRight(y, x);
  parent_[x] = y;
}

void Directory::Rebuild(std::uint32_t storage, std::vector<std::uint32_t> ids) {
  std::stable_sort(ids.begin(), ids.end(), [this](std::uint32_t a, std::uint32_t b) {
    return CompareNames(entries_[a].name, entries_[b].name) < 0;
  });
  const std::size_t n = ids.size();
  // Levels 0..full-1 of a median-split tree are complete; nodes below are red.
  std::uint32_t full = 0;
  while ((std::size_t{1} << (full + 1)) - 1 <= n) ++full;
  struct Frame {
    std::size_t lo, hi;  // [lo, hi)
    std::uint32_t depth, parent;
    bool left;
  };
  std::vector<Frame> stack{{0, n, 0, kNoStream, true}};
  SetRoot(storage, kNoStream);
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.lo >= f.hi) continue;
    std::size_t mid = f.lo + (f.hi - f.lo - 1) / 2;
    std::uint32_t id = ids[mid];
    DirEntry& e = entries_[id];
    e.left = e.right = kNoStream;
    e.color = f.depth >= full ? kRed : kBlack;
    MarkLink(id);
    if (f.parent == kNoStream) {
      SetRoot(storage, id);
    } else if (f.left) {
      SetLeft(f.parent, id);
      parent_[id] = f.parent;
    } else {
      SetRight(f.parent, id);
      parent_[id] = f.parent;
    }
    stack.push_back({f.lo, mid, f.depth + 1, id, true});
    stack.push_back({mid + 1, f.hi, f.depth + 1, id, false});
  }
}

void Directory::Normalize(std::uint32_t storage) {
  auto it = tree_state_.find(storage);
  if (it != tree_state_.end() && it->second == kTreeValid) return;
  sorted_.erase(storage);  // the tree is about to change
  std::uint32_t root = Root(storage);
  if (root != kNoStream) SetColor(root, kBlack);  // a red root is harmless to fix
  if (!IsValidRedBlack(storage)) {
    std::vector<std::uint32_t> ids;
    Children(storage, &ids);
    Rebuild(storage, std::move(ids));
  }
  tree_state_[storage] = kTreeValid;
}

void Directory::Insert(std::uint32_t storage, std::uint32_t z) {
  Normalize(storage);
  std::uint32_t y = kNoStream;
  std::uint32_t x = Root(storage);
  int c = 0;
  while (x != kNoStream) {
    y = x;
    c = CompareNames(entries_[z].name, entries_[x].name);
    x = c < 0 ? entries_[x].left : entries_[x].right;
  }
  owner_[z] = storage;
  entries_[z].left = entries_[z].right = kNoStream;
  entries_[z].color = kRed;
  MarkLink(z);
  if (y == kNoStream) {
    SetRoot(storage, z);
  } else {
    parent_[z] = y;
    if (c < 0) {
      SetLeft(y, z);
    } else {
      SetRight(y, z);
    }
  }
  while (parent_[z] != kNoStream && Color(parent_[z]) == kRed) {
    std::uint32_t p = parent_[z];
    std::uint32_t g = parent_[p];
    if (g == kNoStream) break;
    if (p == entries_[g].left) {
      std::uint32_t u = entries_[g].right;
      if (Color(u) == kRed) {
        SetColor(p, kBlack);
        SetColor(u, kBlack);
        SetColor(g, kRed);
        z = g;
      } else {
        if (z == entries_[p].right) {
          z = p;
          RotateLeft(storage, z);
          p = parent_[z];
        }
        SetColor(p, kBlack);
        SetColor(g, kRed);
        RotateRight(storage, g);
      }
    } else {
      std::uint32_t u = entries_[g].left;
      if (Color(u) == kRed) {
        SetColor(p, kBlack);
        SetColor(u, kBlack);
        SetColor(g, kRed);
        z = g;
      } else {
        if (z == entries_[p].left) {
          z = p;
          RotateRight(storage, z);
          p = parent_[z];
        }
        SetColor(p, kBlack);
        SetColor(g, kRed);
        RotateLeft(storage, g);
      }
    }
  }
  SetColor(Root(storage), kBlack);
}

void Directory::Transplant(std::uint32_t storage, std::uint32_t u, std::uint32_t v) {
  std::uint32_t pu = parent_[u];
  if (pu == kNoStream) {
    SetRoot(storage, v);
  } else if (u == entries_[pu].left) {
    SetLeft(pu, v);
  } else {
    SetRight(pu, v);
  }
  if (v != kNoStream) parent_[v] = pu;
}

void Directory::Erase(std::uint32_t storage, std::uint32_t z) {
  Normalize(storage);
  std::uint32_t y = z;
  std::uint8_t y_color = Color(y);
  std::uint32_t x, xp;
  if (entries_[z].left == kNoStream) {
    x = entries_[z].right;
    xp = parent_[z];
    Transplant(storage, z, x);
  } else if (entries_[z].right == kNoStream) {
    x = entries_[z].left;
    xp = parent_[z];
    Transplant(storage, z, x);
  } else {
    y = entries_[z].right;
    while (entries_[y].left != kNoStream) y = entries_[y].left;
    y_color = Color(y);
    x = entries_[y].right;
    if (parent_[y] == z) {
      xp = y;
    } else {
      xp = parent_[y];
      Transplant(storage, y, x);
      SetRight(y, entries_[z].right);
      parent_[entries_[y].right] = y;
    }
    Transplant(storage, z, y);
    SetLeft(y, entries_[z].left);
    parent_[entries_[y].left] = y;
    SetColor(y, Color(z));
  }
  if (y_color == kBlack) EraseFixup(storage, x, xp);
  entries_[z].left = entries_[z].right = kNoStream;
  parent_[z] = kNoStream;
  owner_[z] = kNoStream;
  MarkLink(z);
}

void Directory::EraseFixup(std::uint32_t storage, std::uint32_t x, std::uint32_t xp) {
  while (x != Root(storage) && Color(x) == kBlack && xp != kNoStream) {
    if (x == entries_[xp].left) {
      std::uint32_t w = entries_[xp].right;
      if (w == kNoStream) break;
      if (Color(w) == kRed) {
        SetColor(w, kBlack);
        SetColor(xp, kRed);
        RotateLeft(storage, xp);
        w = entries_[xp].right;
        if (w == kNoStream) break;
      }
      if (Color(entries_[w].left) == kBlack && Color(entries_[w].right) == kBlack) {
        SetColor(w, kRed);
        x = xp;
        xp = parent_[x];
      } else {
        if (Color(entries_[w].right) == kBlack) {
          SetColor(entries_[w].left, kBlack);
          SetColor(w, kRed);
          RotateRight(storage, w);
          w = entries_[xp].right;
        }
        SetColor(w, Color(xp));
        SetColor(xp, kBlack);
        SetColor(entries_[w].right, kBlack);
        RotateLeft(storage, xp);
        x = Root(storage);
        xp = kNoStream;
      }
    } else {
      std::uint32_t w = entries_[xp].left;
      if (w == kNoStream) break;
      if (Color(w) == kRed) {
        SetColor(w, kBlack);
        SetColor(xp, kRed);
        RotateRight(storage, xp);
        w = entries_[xp].left;
        if (w == kNoStream) break;
      }
      if (Color(entries_[w].left) == kBlack && Color(entries_[w].right) == kBlack) {
        SetColor(w, kRed);
        x = xp;
        xp = parent_[x];
      } else {
        if (Color(entries_[w].left) == kBlack) {
          SetColor(entries_[w].right, kBlack);
          SetColor(w, kRed);
          RotateLeft(storage, w);
          w = entries_[xp].left;
        }
        SetColor(w, Color(xp));
        SetColor(xp, kBlack);
        SetColor(entries_[w].left, kBlack);
        RotateRight(storage, xp);
        x = Root(storage);
        xp = kNoStream;
      }
    }
  }
  SetColor(x, kBlack);
}

void Directory::Reposition(std::uint32_t storage, std::uint32_t id) {
  Erase(storage, id);
  Insert(storage, id);
}

}  // namespace cf
