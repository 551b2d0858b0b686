#include "write_buffer.h"

#include <algorithm>
#include <cstring>

namespace cf {

WriteBuffer::WriteBuffer(std::unique_ptr<File> base, std::size_t capacity)
    : base_(std::move(base)), capacity_(capacity) {
  held_.reserve(capacity_);
}

WriteBuffer::~WriteBuffer() {
  if (base_ != nullptr) (void)Drain();
}

Status WriteBuffer::Drain() {
  if (failed_ != Status::kOk) return failed_;
  if (held_.empty()) return Status::kOk;
  Status s = base_->WriteAt(held_at_, held_.data(), held_.size());
  if (s == Status::kOk) Written(held_.size());
  held_.clear();
  if (s != Status::kOk) failed_ = s;
  return s;
}

void WriteBuffer::Written(std::size_t n) {
  // A file built in one go is made durable at its end; the device can start on what is
  // written now, while the rest is still being built. Every few megabytes, not every write:
  // the call can wait for the device's queue.
  unstarted_ += n;
  if (unstarted_ >= kWritebackEvery) {
    base_->StartWriteback(0, 0);
    unstarted_ = 0;
  }
}

std::unique_ptr<File> WriteBuffer::Release(Status* status) {
  *status = Drain();
  if (*status != Status::kOk) return nullptr;
  return std::move(base_);
}

Status WriteBuffer::WriteAt(std::uint64_t offset, const void* buf, std::size_t n) {
  if (failed_ != Status::kOk) return failed_;
  if (!held_.empty() && offset != held_at_ + held_.size()) CF_RETURN_IF_ERROR(Drain());
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    if (held_.empty()) held_at_ = offset;
    const std::size_t take = std::min(n, capacity_ - held_.size());
    held_.insert(held_.end(), p, p + take);
    p += take;
    n -= take;
    offset += take;
    if (held_.size() == capacity_) CF_RETURN_IF_ERROR(WriteFull());
  }
  return Status::kOk;
}

Status WriteBuffer::WriteFull() {
  // Up to the last page boundary: the file goes to the page cache, and later to its readers,
  // in whole large pages instead of runs that share their first and last page with the
  // runs beside them. What is left over starts the next run.
  const std::uint64_t end = held_at_ + held_.size();
  const std::uint64_t cut = end / kPage * kPage;
  if (cut <= held_at_) return Drain();
  const std::size_t len = static_cast<std::size_t>(cut - held_at_);
  Status s = base_->WriteAt(held_at_, held_.data(), len);
  if (s != Status::kOk) {
    held_.clear();
    failed_ = s;
    return s;
  }
  Written(len);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(len));
  held_at_ = cut;
  return Status::kOk;
}

Status WriteBuffer::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) {
  CF_RETURN_IF_ERROR(Drain());
  return base_->ReadAt(offset, buf, n, got);
}

Status WriteBuffer::Zero(std::uint64_t offset, std::size_t n) {
  CF_RETURN_IF_ERROR(Drain());
  return base_->Zero(offset, n);
}

Status WriteBuffer::Size(std::uint64_t* size) {
  CF_RETURN_IF_ERROR(Drain());
  return base_->Size(size);
}

Status WriteBuffer::SetSize(std::uint64_t size) {
  CF_RETURN_IF_ERROR(Drain());
  return base_->SetSize(size);
}

Status WriteBuffer::Sync() {
  CF_RETURN_IF_ERROR(Drain());
  return base_->Sync();
}

}  // namespace cf
