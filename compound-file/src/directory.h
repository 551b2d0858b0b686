// The directory in memory: every entry decoded, the raw bytes kept (so entries we do not
// change are written back byte for byte), and the per-storage trees of elements.
//
// Trees are binary search trees in the format's name order through the sibling ids. Reading
// never relies on colours or balance. Before a storage's tree is changed it is checked to be
// a valid, ordered red-black tree and rebuilt as one when it is not; inserts and erases then
// keep it valid (with rebalancing), so every tree we write is a valid red-black tree.
//
// Changes mark entries dirty; the document encodes and writes the dirty sectors.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer.h"
#include "format.h"
#include "status.h"

namespace cf {

// Fields ordered largest first, so no padding is needed: a directory may hold millions.
struct DirEntry {
  std::u16string name;
  std::uint64_t ctime = 0;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;  // version 3: the low 32 bits only
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  std::uint32_t state_bits = 0;
  std::uint32_t start = 0;
  std::uint8_t clsid[16] = {};
  std::uint8_t type = kTypeUnused;
  std::uint8_t color = kBlack;

  bool is_storage() const { return type == kTypeStorage || type == kTypeRoot; }
};

// Megabytes for a large directory: see buffer.h.
using DirEntries = std::vector<DirEntry, TableAllocator<DirEntry>>;

class Directory {
 public:
  // Fills dst with n bytes of the directory's sectors starting at byte pos of its chain.
  using Reader = std::function<Status(std::uint64_t pos, std::uint8_t* dst, std::size_t n)>;
  // Reads `count` entries through `read`, decodes them and checks the tree from the root:
  // the root entry must be a root storage; every id reached must be in range and name a
  // used entry; no entry may be reached twice (sibling/child cycles, shared subtrees).
  // kCorrupt otherwise, except that a storage (not the root) whose child id is out of range
  // is read as empty; a failed read leaves the directory as it was. `keep_raw` keeps the
  // entries' bytes, which changing the directory needs (see raw()); without it they pass
  // through a small buffer, so a read-only document holds only the decoded entries.
  Status Load(std::uint32_t count, std::uint16_t version, bool keep_raw, const Reader& read);
  // A directory holding only an empty root (entries_per_sector unused entries).
  void InitNew(std::uint32_t entries_per_sector, std::uint16_t version);

  std::uint32_t count() const { return static_cast<std::uint32_t>(entries_.size()); }
  bool Valid(std::uint32_t id) const { return id < entries_.size(); }
  const DirEntry& entry(std::uint32_t id) const { return entries_[id]; }
  // For changing fields other than the tree links; call MarkDirty(id) after.
  DirEntry& mutable_entry(std::uint32_t id) { return entries_[id]; }
  void MarkDirty(std::uint32_t id) { Mark(id, kMarkDirty); }
  // The storage that holds `id` (kNoStream for the root and for unreachable entries).
  std::uint32_t owner(std::uint32_t id) const { return owner_[id]; }

  // The element called `name` (in the format's order, so case-insensitively) in `storage`,
  // or kNoStream. A damaged tree, or one by a writer whose case table differs from ours, can
  // hold elements whose names compare equal: then the one named exactly `name` is meant
  // when there is one alone; otherwise *twin (when given) is set and the id is one of them,
  // which the caller must not take for the element asked for.
  std::uint32_t Find(std::uint32_t storage, const std::u16string& name, bool* twin = nullptr) const;
  // The elements of `storage` in the format's order.
  void Children(std::uint32_t storage, std::vector<std::uint32_t>* out) const;

  // Puts the used entry `id` (not in any tree) into `storage`'s tree.
  void Insert(std::uint32_t storage, std::uint32_t id);
  // Takes `id` out of `storage`'s tree (its own subtree of children stays with it).
  void Erase(std::uint32_t storage, std::uint32_t id);
  // Erases and re-inserts under the entry's current name (after a rename).
  void Reposition(std::uint32_t storage, std::uint32_t id);

  // An unused entry for a new element, or kNoStream when the directory is full.
  std::uint32_t TakeFreeEntry();
  // Adds `count` directory sectors of unused entries.
  void AddSectors(std::uint32_t entries_per_sector, std::uint32_t count);
  // Makes `id` an unused entry (all zero, ids NOSTREAM); it must be out of every tree.
  void Clear(std::uint32_t id);

  // Encodes dirty entries into the raw bytes and returns the directory-sector indexes that
  // changed, in the order to write them. First the sectors whose changes leave every tree as
  // it is (times, sizes, start sectors; the root's sector first, so a growing mini stream is
  // recorded before the entries that point into it). Then, the last *tree_count of them, the
  // sectors with tree changes (links, colours, new and cleared entries), which are only
  // consistent together: new entries before the links to them, cleared entries after the
  // links away from them. *before receives the sectors' previous bytes in the same order,
  // so a failed write can be undone. Clears the dirty sets.
  std::vector<std::uint32_t> TakeDirtySectors(std::uint32_t entries_per_sector,
                                              std::vector<std::uint8_t>* before,
                                              std::size_t* tree_count);
  // Encodes every changed entry into the raw bytes and forgets the changes, for writing the
  // whole directory at once (in no particular order).
  void EncodeChanged();
  // The encoded bytes of entry `id`: only for a directory made by InitNew or loaded with
  // keep_raw.
  const std::uint8_t* raw(std::uint32_t id) const {
    return raw_.data() + std::size_t{id} * kDirEntrySize;
  }

  // Checks the tree of one storage: ordered, red-black, root black (for tests and checks).
  bool IsValidRedBlack(std::uint32_t storage) const;

 private:
  void Encode(std::uint32_t id);
  // What changed about an entry since the last TakeDirtySectors: its bytes (dirty), its tree
  // links or colour (link), whether it became used or unused.
  enum : std::uint8_t { kMarkDirty = 1, kMarkLink = 2, kMarkUsed = 4, kMarkUnused = 8 };
  void Mark(std::uint32_t id, std::uint8_t bits) {
    if (marks_[id] == 0) marked_.push_back(id);
    marks_[id] |= bits;
  }
  void MarkLink(std::uint32_t id) { Mark(id, kMarkDirty | kMarkLink); }
  // The marked entries, sorted, without repeats; then forgets every mark.
  std::vector<std::uint32_t> TakeMarked(std::vector<std::uint8_t>* marks);
  std::uint32_t Root(std::uint32_t storage) const { return entries_[storage].child; }
  void SetRoot(std::uint32_t storage, std::uint32_t id);
  void SetLeft(std::uint32_t n, std::uint32_t v);
  void SetRight(std::uint32_t n, std::uint32_t v);
  void SetColor(std::uint32_t n, std::uint8_t c);
  std::uint8_t Color(std::uint32_t n) const { return n == kNoStream ? kBlack : entries_[n].color; }
  void RotateLeft(std::uint32_t storage, std::uint32_t x);
  void RotateRight(std::uint32_t storage, std::uint32_t x);
  void Transplant(std::uint32_t storage, std::uint32_t u, std::uint32_t v);
  void EraseFixup(std::uint32_t storage, std::uint32_t x, std::uint32_t xp);
  // Makes the storage's tree a valid ordered red-black tree (rebuilding it when needed).
  void Normalize(std::uint32_t storage);
  void Rebuild(std::uint32_t storage, std::vector<std::uint32_t> ids);
  bool Ordered(std::uint32_t storage) const;

  DirEntries entries_;
  RawBytes raw_;
  std::vector<std::uint32_t> parent_;  // tree parent; kNoStream at a tree's root
  std::vector<std::uint32_t> owner_;   // holding storage
  // Unused entries, the lowest first.
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_;
  // Per entry, the kMark bits; entries that became used or unused since the last
  // TakeDirtySectors have their sectors written first (new entries before the links to
  // them) and last (cleared entries after the links away from them).
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint32_t> marked_;  // entries with marks (repeats possible)
  // What lookups know of a storage's tree (absent: not looked at yet): kTreeSearchable, an
  // ordered tree shallow enough to search; kTreeUnordered, out of the format's order, so
  // lookups scan; kTreeValid, made a valid red-black tree by Normalize; kTreeDeep, ordered
  // but deep (some writers chain every element into a list), so lookups binary-search its
  // elements in order, kept in sorted_ until the tree changes.
  enum : std::uint8_t { kTreeSearchable = 1, kTreeUnordered = 2, kTreeValid = 3, kTreeDeep = 4 };
  std::uint8_t Classify(std::uint32_t storage) const;
  mutable std::unordered_map<std::uint32_t, std::uint8_t> tree_state_;
  struct Sorted {
    std::vector<std::uint32_t> ids;
    std::size_t last = 0;  // where the last lookup found its name: callers often go in order
  };
  mutable std::unordered_map<std::uint32_t, Sorted> sorted_;
  // Storages that Classify found holding two elements whose names compare equal. Their
  // lookups scan the whole tree and count, whatever its state (a rebuilt tree keeps both).
  mutable std::unordered_set<std::uint32_t> twins_;
  std::uint16_t version_ = kVersion3;
};

}  // namespace cf
