#include "lazy_directory.h"

#include <unordered_set>
#include <utility>

#include "names.h"

namespace cf {

void LazyDirectory::Reset(std::uint32_t sectors, std::uint32_t per, std::uint16_t version,
                          std::uint32_t budget, SectorReader read) {
  sectors_ = sectors;
  budget_ = budget;
  per_ = per;
  version_ = version;
  read_ = std::move(read);
  loaded_.clear();
  buf_.assign(std::size_t{per} * kDirEntrySize, 0);
}

Status LazyDirectory::Get(std::uint32_t id, const DirEntry** out) {
  if (id >= count()) return Corrupt(Check::kEntryId);
  const std::uint32_t k = id / per_;
  auto it = loaded_.find(k);
  if (it == loaded_.end()) {
    if (loaded_.size() >= budget_) return Corrupt(Check::kNone);  // see Reset
    CF_RETURN_IF_ERROR(read_(k, buf_.data()));
    auto slots = std::make_unique<Slot[]>(per_);
    for (std::uint32_t i = 0; i < per_; ++i)
      DecodeEntry(buf_.data() + std::size_t{i} * kDirEntrySize, version_, &slots[i].entry);
    it = loaded_.emplace(k, std::move(slots)).first;
  }
  *out = &it->second[id % per_].entry;
  return Status::kOk;
}

std::uint32_t LazyDirectory::owner(std::uint32_t id) const {
  auto it = loaded_.find(id / per_);
  return it == loaded_.end() ? kNoStream : it->second[id % per_].owner;
}

Status LazyDirectory::Reach(std::uint32_t id, std::uint32_t storage, std::uint32_t* steps,
                            const DirEntry** out) {
  if (++*steps > count()) return Corrupt(Check::kEntryTwice);
  CF_RETURN_IF_ERROR(Get(id, out));
  if ((*out)->type == kTypeUnused || (*out)->type == kTypeRoot) return Corrupt(Check::kEntryUnused);
  Slot& slot = loaded_.find(id / per_)->second[id % per_];
  if (slot.owner != kNoStream && slot.owner != storage) return Corrupt(Check::kEntryTwice);
  slot.owner = storage;
  return Status::kOk;
}

Status LazyDirectory::Find(std::uint32_t storage, const std::u16string& name, std::uint32_t* id) {
  std::uint32_t steps = 0;
  std::uint32_t x = entry(storage).child;
  while (x != kNoStream) {
    const DirEntry* e = nullptr;
    CF_RETURN_IF_ERROR(Reach(x, storage, &steps, &e));
    const int c = CompareNames(name, e->name);
    if (c != 0) {
      x = c < 0 ? e->left : e->right;
      continue;
    }
    // Two names that compare equal sit next to each other in the order: the last element
    // of the left subtree and the first of the right one are the only places a second
    // holder of this name can be (the entries above were compared already).
    const std::uint32_t sides[2] = {e->left, e->right};
    for (int side = 0; side < 2; ++side) {
      for (std::uint32_t y = sides[side]; y != kNoStream;) {
        const DirEntry* n = nullptr;
        CF_RETURN_IF_ERROR(Reach(y, storage, &steps, &n));
        if (CompareNames(name, n->name) == 0) return Corrupt(Check::kNameTwice);
        y = side == 0 ? n->right : n->left;
      }
    }
    // A name asked in another case than the element's may stand for a second element
    // that a tree out of order keeps elsewhere: the listing shows the tree is in order.
    if (e->name != name) {
      std::vector<std::uint32_t> ids;
      CF_RETURN_IF_ERROR(Children(storage, &ids));
    }
    *id = x;
    return Status::kOk;
  }
  // Not on the search path. In a tree out of order it may still be elsewhere: the listing
  // shows whether the tree is in order.
  std::vector<std::uint32_t> ids;
  CF_RETURN_IF_ERROR(Children(storage, &ids));
  return Status::kNotFound;
}

Status LazyDirectory::Children(std::uint32_t storage, std::vector<std::uint32_t>* out) {
  out->clear();
  std::uint32_t steps = 0;
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> stack;
  std::uint32_t x = entry(storage).child;
  while (x != kNoStream || !stack.empty()) {
    while (x != kNoStream) {
      const DirEntry* e = nullptr;
      CF_RETURN_IF_ERROR(Reach(x, storage, &steps, &e));
      if (!seen.insert(x).second) return Corrupt(Check::kEntryTwice);
      stack.push_back(x);
      x = e->left;
    }
    x = stack.back();
    stack.pop_back();
    // In order, the names strictly rise: anything else (a tree out of the format's order,
    // two names that compare equal) is for the whole directory to judge.
    if (!out->empty() && CompareNames(entry(out->back()).name, entry(x).name) >= 0)
      return Corrupt(Check::kNameTwice);
    out->push_back(x);
    x = entry(x).right;
  }
  return Status::kOk;
}

}  // namespace cf
