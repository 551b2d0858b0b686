// The directory in memory: every entry decoded, the per-storage trees of elements, and what
// changed since the last commit (with undo). Entries we do not change are written back byte
// for byte: a directory made here keeps its bytes; a loaded one does not (on a file of
// 100,000 elements they are 12.8 MB, and fresh memory costs its zeroing), and a changed
// sector is encoded over the bytes its committed copy holds in the file, which no change
// overwrites (see EncodeSector).
//
// Trees are binary search trees in the format's name order through the sibling ids. Reading
// never relies on colours or balance. Before a storage's tree is changed it is checked to be
// a valid, ordered red-black tree and rebuilt as one when it is not; inserts and erases then
// keep it valid (with rebalancing), so every tree we write is a valid red-black tree.
//
// The code is in three files: directory.cpp (loading, the index of owners and parents,
// changes and undo), directory_lookup.cpp (finding and listing elements) and
// red_black_tree.cpp (keeping the trees balanced).
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer.h"
#include "dir_entry.h"
#include "format.h"
#include "status.h"
#include "undo.h"

namespace cf {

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
  // is read as empty; a failed read leaves the directory as it was. The bytes pass through
  // a small buffer: only the decoded entries are kept.
  Status Load(std::uint32_t count, std::uint16_t version, const Reader& read);
  // A directory holding only an empty root (entries_per_sector unused entries).
  void InitNew(std::uint32_t entries_per_sector, std::uint16_t version);

  std::uint32_t count() const { return static_cast<std::uint32_t>(entries_.size()); }
  bool Valid(std::uint32_t id) const { return id < entries_.size(); }
  const DirEntry& entry(std::uint32_t id) const { return entries_[id]; }
  // For changing fields other than the tree links: saves the entry for undo and marks it
  // changed.
  DirEntry& mutable_entry(std::uint32_t id) { return Edit(id); }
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

  // An unused entry for a new element, or kNoStream when the directory is full.
  std::uint32_t TakeFreeEntry();
  // Adds `count` directory sectors of unused entries.
  void AddSectors(std::uint32_t entries_per_sector, std::uint32_t count);
  // Makes `id` an unused entry (all zero, ids NOSTREAM); it must be out of every tree.
  void Clear(std::uint32_t id);

  // The directory-sector indexes holding a changed entry, ascending. The changes stay
  // marked until ClearChanged.
  std::vector<std::uint32_t> ChangedSectors(std::uint32_t entries_per_sector);
  bool changed() const { return !changed_list_.empty(); }
  void ClearChanged();
  // Whether the directory holds its own bytes (made by InitNew) rather than the file.
  bool holds_bytes() const { return holds_bytes_; }
  // The bytes of directory sector k (entries_per_sector entries from k * entries_per_sector)
  // as the file is to hold them. A directory that does not hold its bytes encodes the
  // changed entries over `committed`, the sector's bytes in the committed state (null for
  // a sector that has none yet: its entries are unused unless changed).
  void EncodeSector(std::uint32_t k, std::uint32_t entries_per_sector,
                    const std::uint8_t* committed, std::uint8_t* out) const;

  // Undo (see undo.h): taking a level back restores the entries, their bytes and marks, and
  // the number of entries.
  void EnableUndo(int level, bool on);
  void Keep(int level);
  void Undo(int level);

  // Checks the tree of one storage: ordered, red-black, root black (for tests and checks).
  bool IsValidRedBlack(std::uint32_t storage) const;

 private:
  // The owners, tree parents and free entries, from the trees; kCorrupt for trees that
  // Load refuses.
  Status Index();
  // Saves entry id for undo, marks it changed and gives it for changing.
  DirEntry& Edit(std::uint32_t id);
  void Save(std::uint32_t id);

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
  // The entry no longer holds the tree lookups knew of: forget it.
  void Forget(std::uint32_t storage) {
    tree_state_.erase(storage);
    sorted_.erase(storage);
    twins_.erase(storage);
  }

  DirEntries entries_;
  bool holds_bytes_ = false;
  RawBytes raw_;  // when holds_bytes_: every entry's bytes, changes encoded by ChangedSectors
  std::vector<std::uint32_t> parent_;  // tree parent; kNoStream at a tree's root
  std::vector<std::uint32_t> owner_;   // holding storage
  // Unused entries, the lowest first.
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_;
  // Entries changed since the last ClearChanged: one flag each, and the list of them
  // (repeats possible).
  std::vector<std::uint8_t> changed_;
  std::vector<std::uint32_t> changed_list_;

  struct Image {
    std::uint32_t id;
    std::uint8_t changed;
    DirEntry entry;
    std::uint8_t raw[kDirEntrySize];
  };
  UndoMarks marks_;
  UndoImages<Image> levels_[kUndoLevels];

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
