#include "lazy_table.h"

#include <algorithm>
#include <utility>

#include "allocation_table.h"
#include "byte_order.h"

namespace cf {

void LazyTable::Reset(std::vector<std::uint32_t> sectors, std::uint32_t per, std::uint32_t in_file,
                      SectorReader read) {
  sectors_ = std::move(sectors);
  per_ = per;
  in_file_ = in_file;
  read_ = std::move(read);
  blocks_.assign(sectors_.size(), nullptr);
  chunks_.clear();
  chunk_blocks_ =
      per_ == 0 ? 1
                : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kChunkBytes / 4 / per_));
  chunk_used_ = chunk_blocks_;
  loaded_count_ = 0;
}

Status LazyTable::Need(std::uint32_t entry) {
  const std::uint32_t k = entry / per_;
  if (blocks_[k] != nullptr) return Status::kOk;
  // Read into the block itself and decoded in place; a failed read takes no block.
  if (chunk_used_ == chunk_blocks_) {
    chunks_.push_back(
        std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{per_} * chunk_blocks_));
    chunk_used_ = 0;
  }
  std::uint32_t* out = chunks_.back().get() + std::size_t{per_} * chunk_used_;
  CF_RETURN_IF_ERROR(read_(sectors_[k], reinterpret_cast<std::uint8_t*>(out)));
  FromLittleEndian32(out, per_);
  // As a loaded FAT: sectors past the end of the file describe nothing, and the in-memory
  // mark for pinned sectors never comes from disk.
  const std::uint32_t first = k * per_;
  const std::uint32_t in_file = in_file_ > first ? std::min(per_, in_file_ - first) : 0;
  for (std::uint32_t i = 0; i < in_file; ++i) out[i] = out[i] == kPinnedSect ? kFreeSect : out[i];
  std::fill(out + in_file, out + per_, kFreeSect);
  blocks_[k] = out;
  ++chunk_used_;
  ++loaded_count_;
  return Status::kOk;
}

Status LazyTable::BuildChain(std::uint32_t start, std::uint32_t needed, std::uint32_t limit,
                             ChainIndex* out) {
  struct Links {
    LazyTable& t;
    // A table sector at a time: a directory or a mini stream of megabytes is a run of
    // tens of thousands of entries, and asking for each entry's block again cost a path
    // open more than its reading.
    Status Run(std::uint32_t s, std::uint32_t max, std::uint32_t* e) const {
      const std::uint64_t last = std::uint64_t{s} + max - 1;  // the run ends here at most
      std::uint32_t x = s;
      while (x < last) {
        CF_RETURN_IF_ERROR(t.Need(x));
        const std::uint32_t k = x / t.per_;
        const std::uint32_t* block = t.blocks_[k];
        const std::uint32_t first = k * t.per_;
        const std::uint32_t stop = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(last, std::uint64_t{first} + t.per_));
        x = EndOfRun(block, first, x, stop);
        if (x < stop) break;  // a link that does not go on to the next sector
      }
      *e = x;
      return Status::kOk;
    }
    Status Next(std::uint32_t e, std::uint32_t* next) const {
      CF_RETURN_IF_ERROR(t.Need(e));
      *next = t.At(e);
      return Status::kOk;
    }
  };
  if (limit > size()) limit = size();
  return WalkChain(Links{*this}, start, needed, limit, out);
}

}  // namespace cf
