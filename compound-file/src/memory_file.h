// A File over bytes in memory, for tests and fuzzing. The bytes live in a shared buffer, so
// a test can keep the buffer, let the document close, and reopen or damage the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "file.h"

namespace cf {

using Bytes = std::vector<std::uint8_t>;

class MemoryFile final : public File {
 public:
  explicit MemoryFile(std::shared_ptr<Bytes> data) : data_(std::move(data)) {}

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override;
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override;
  Status Size(std::uint64_t* size) override;
  Status SetSize(std::uint64_t size) override;
  Status Sync() override;

 private:
  std::shared_ptr<Bytes> data_;
};

}  // namespace cf
