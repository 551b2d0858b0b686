/*
 * Serves reads and writes at byte offsets from a shared vector, which a write past its end first
 * extends with zeros.
 */
#include "memory_file.h"

#include <cstring>

namespace cf {

Status MemoryFile::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  if (offset >= data_->size()) return Status::kOk;
  // A read crossing the end is shortened, not refused: with 100 bytes held, asking for 20 at
  // offset 90 copies 10 and reports 10.
  std::size_t avail = static_cast<std::size_t>(data_->size() - offset);
  std::size_t k = n < avail ? n : avail;
  std::memcpy(buf, data_->data() + offset, k);
  *got = k;
  return Status::kOk;
}

Status MemoryFile::WriteAt(std::uint64_t offset, const void* buf, std::size_t n) {
  if (offset + n > data_->size()) data_->resize(static_cast<std::size_t>(offset + n), 0);
  if (n > 0) std::memcpy(data_->data() + offset, buf, n);
  return Status::kOk;
}

Status MemoryFile::Size(std::uint64_t* size) {
  *size = data_->size();
  return Status::kOk;
}

Status MemoryFile::SetSize(std::uint64_t size) {
  data_->resize(static_cast<std::size_t>(size), 0);
  return Status::kOk;
}

Status MemoryFile::Sync() {
  return Status::kOk;
}

}  // namespace cf
