// Finding and listing the elements of a storage: in-order walks, and lookups that suit the
// tree at hand (a search for ordered trees, a binary search over the elements in order for
// trees as deep as lists, a scan for trees out of the format's order).
#include <algorithm>

#include "directory.h"
#include "names.h"

namespace cf {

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

}  // namespace cf
