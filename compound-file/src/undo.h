// Undo in memory, at two nested levels: the call (a change must take effect whole or not at
// all, so a failed one is taken back) and the unit (everything since the last commit, which
// Revert takes back). Changing structures save what they had before their first change of
// each level; taking a level back restores it, keeping a level forgets it.
//
// UndoMarks answers "is this the first change of item i since level L began?" in constant
// time, with an epoch per item and level instead of a set that would need clearing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cf {

enum UndoLevel : int { kCallLevel = 0, kUnitLevel = 1 };
inline constexpr int kUndoLevels = 2;

class UndoMarks {
 public:
  void Enable(int level, bool on) {
    on_[level] = on;
    Restart(level);
  }
  bool on(int level) const { return on_[level]; }
  bool any() const { return on_[0] || on_[1]; }

  // True (and item i marked) when level `level` is on and i has not been saved in it since
  // the level last began.
  bool First(int level, std::size_t i) {
    if (!on_[level]) return false;
    std::vector<std::uint32_t>& e = epochs_[level];
    if (e.size() <= i) e.resize(i + 1 + i / 4, 0);
    if (e[i] == current_[level]) return false;
    e[i] = current_[level];
    return true;
  }
  // Begins the level again: every item counts as unsaved.
  void Restart(int level) {
    if (++current_[level] == 0) {  // wrapped: old marks could match again
      epochs_[level].assign(epochs_[level].size(), 0);
      current_[level] = 1;
    }
  }

 private:
  bool on_[kUndoLevels] = {false, false};
  std::uint32_t current_[kUndoLevels] = {1, 1};
  std::vector<std::uint32_t> epochs_[kUndoLevels];
};

// What a changing structure saved at one level: images of the items it changed (table
// sectors, directory entries) and how many items it had when the level's first change came
// (items added since need no image: undo drops them).
template <typename Image>
struct UndoImages {
  bool sized = false;
  std::uint32_t count = 0;
  std::vector<Image> images;
};

// Before item `item` of a structure of `count` items changes: at every level on which this
// is its first change, records the count (once per level) and `make()`'s image of the item.
// An item past the count (kNoItem, for a structure about to grow) records the count only.
inline constexpr std::uint32_t kNoItem = 0xFFFFFFFF;
template <typename Image, typename Make>
void SaveForUndo(UndoMarks& marks, UndoImages<Image> (&levels)[kUndoLevels], std::uint32_t count,
                 std::uint32_t item, Make make) {
  for (int l = 0; l < kUndoLevels; ++l) {
    if (!marks.on(l)) continue;
    UndoImages<Image>& level = levels[l];
    if (!level.sized) {
      level.sized = true;
      level.count = count;
    }
    if (item < level.count && marks.First(l, item)) level.images.push_back(make());
  }
}

// A value saved whole before its first change in each level (small values only: a header,
// a few chains, a list of FAT sectors).
template <typename T>
class SavedValue {
 public:
  void Before(const T& current, const UndoMarks& marks) {
    for (int l = 0; l < kUndoLevels; ++l)
      if (marks.on(l) && !saved_[l]) {
        value_[l] = current;
        saved_[l] = true;
      }
  }
  // Puts the value back as it was when the level began (when it changed since).
  void Undo(int level, T* target) {
    if (saved_[level]) *target = value_[level];
    Keep(level);
  }
  void Keep(int level) {
    saved_[level] = false;
    value_[level] = T();
  }
  // Applies f to the saved copies too: for what is read in (not changed) after a save.
  template <typename F>
  void Patch(F f) {
    for (int l = 0; l < kUndoLevels; ++l)
      if (saved_[l]) f(&value_[l]);
  }

 private:
  bool saved_[kUndoLevels] = {false, false};
  T value_[kUndoLevels];
};

}  // namespace cf
