// A sector table (the FAT or the mini FAT) of a document opened by path: its sectors are
// read one at a time, when a chain walk first reaches an entry they hold. What a chain walk
// here accepts and refuses is what SectorTable::BuildChain does on the whole table.
//
// Reads go through the caller's reader, so that a read-only document counts them for its
// commit-counter check; a failed read leaves that table sector unread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "chain.h"
#include "status.h"

namespace cf {

class LazyTable {
 public:
  // Reads file sector `sector` (sector_size bytes) into `out`.
  using SectorReader = std::function<Status(std::uint32_t sector, std::uint8_t* out)>;

  // The table whose k-th sector is file sector sectors[k]. Entries at or past `in_file`
  // describe sectors the file does not have and read as FREESECT (as a loaded FAT's do).
  void Reset(std::vector<std::uint32_t> sectors, std::uint32_t entries_per_sector,
             std::uint32_t in_file, SectorReader read);

  std::uint32_t size() const { return static_cast<std::uint32_t>(sectors_.size()) * per_; }
  // Table sectors read so far.
  std::uint32_t loaded() const { return loaded_count_; }

  // SectorTable::BuildChain, reading what the walk reaches.
  Status BuildChain(std::uint32_t start, std::uint32_t needed, std::uint32_t limit,
                    ChainIndex* out);

 private:
  Status Need(std::uint32_t entry);

  std::vector<std::uint32_t> sectors_;
  std::uint32_t per_ = 0;
  std::uint32_t in_file_ = 0;
  SectorReader read_;
  std::uint32_t At(std::uint32_t entry) const { return blocks_[entry / per_][entry % per_]; }

  // The entries of each table sector read so far (null: not read), so that a path costs
  // memory for the sectors it reads, not for the table. The blocks are cut from chunks of
  // 32 KiB: a walk of a mini stream of megabytes reads a thousand table sectors, and an
  // allocation each cost it as much as their decoding.
  static constexpr std::size_t kChunkBytes = 32 << 10;
  std::vector<std::uint32_t*> blocks_;
  std::vector<std::unique_ptr<std::uint32_t[]>> chunks_;
  std::uint32_t chunk_blocks_ = 1;  // blocks in a chunk
  std::uint32_t chunk_used_ = 0;    // blocks taken from the last chunk
  std::uint32_t loaded_count_ = 0;
};

}  // namespace cf
