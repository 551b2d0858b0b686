// The directory of a document opened by path: an entry is decoded when a lookup or a
// listing first reaches its directory sector, and each entry reached remembers the storage
// it was found in.
//
// Lookups and listings here take the tree as it should be. Whatever says otherwise (an id
// past the directory's end, an unused entry or the root inside a tree, an entry reached
// twice or from two storages, a walk longer than the directory, a listing out of the
// format's order, two names that compare equal next to each other) ends the call with
// kCorrupt:
// the document then loads the whole directory and answers from it (see compound_file.h),
// so this class never has to decide what a damaged tree means.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dir_entry.h"
#include "status.h"

namespace cf {

class LazyDirectory {
 public:
  // Reads directory sector k (the k-th sector of the directory's chain) into `out`.
  using SectorReader = std::function<Status(std::uint32_t k, std::uint8_t* out)>;

  // `budget`: how many sectors it decodes at most. One more ends the call that needs it
  // with kCorrupt too: a walk that large (a listing of a storage holding much of the file)
  // costs less from the whole directory, loaded in one go.
  void Reset(std::uint32_t sectors, std::uint32_t entries_per_sector, std::uint16_t version,
             std::uint32_t budget, SectorReader read);

  std::uint32_t count() const { return sectors_ * per_; }
  std::uint32_t loaded_sectors() const { return static_cast<std::uint32_t>(loaded_.size()); }

  // Entry `id` (< count()), its sector read and decoded when first needed.
  Status Get(std::uint32_t id, const DirEntry** out);
  bool Reached(std::uint32_t id) const { return loaded_.count(id / per_) != 0; }
  // An entry already reached (by Get, Find or Children).
  const DirEntry& entry(std::uint32_t id) const { return At(id).entry; }
  // The storage a lookup or listing found `id` in; kNoStream when none has (yet).
  std::uint32_t owner(std::uint32_t id) const;

  // The element `name` of the reached storage `storage`: kNotFound when it is not there.
  // A name not found, or found in another case, lists the storage's tree, which must then
  // prove to be in order.
  Status Find(std::uint32_t storage, const std::u16string& name, std::uint32_t* id);
  // The elements of the reached storage `storage` in the tree's order.
  Status Children(std::uint32_t storage, std::vector<std::uint32_t>* out);

 private:
  struct Slot {
    DirEntry entry;
    std::uint32_t owner = kNoStream;
  };
  const Slot& At(std::uint32_t id) const { return loaded_.at(id / per_)[id % per_]; }
  // Reaches `id` as an element of `storage`: in range, used, not the root, found in no
  // other storage. `steps` counts the entries one walk reached; more than the directory
  // holds is a loop.
  Status Reach(std::uint32_t id, std::uint32_t storage, std::uint32_t* steps, const DirEntry** out);

  std::uint32_t sectors_ = 0;
  std::uint32_t per_ = 4;
  std::uint16_t version_ = kVersion3;
  std::uint32_t budget_ = 0;
  SectorReader read_;
  std::unordered_map<std::uint32_t, std::unique_ptr<Slot[]>> loaded_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace cf
