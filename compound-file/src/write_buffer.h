// A File wrapper that gathers writes which continue one another into one larger write, for a
// document that builds a new file (many small streams appended one after the other would
// otherwise cost a system call each).
//
// Contract: bytes written are held in memory until the gathered run is full (it is then
// written up to its last page boundary, and the rest held), a write that does not continue
// it arrives, or any other call (read, zero, size, set size, sync) needs the file to be up
// to date; reads therefore always see every byte written before them.
// A failure to write the gathered bytes is returned by the call that caused the write and
// by every call after it (the bytes are lost, so the file behind is no longer what the
// caller wrote). Release() writes what is held and gives the wrapped file back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffer.h"
#include "file.h"

namespace cf {

class WriteBuffer final : public File {
 public:
  WriteBuffer(std::unique_ptr<File> base, std::size_t capacity);
  ~WriteBuffer() override;

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override;
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override;
  Status Zero(std::uint64_t offset, std::size_t n) override;
  Status Size(std::uint64_t* size) override;
  Status SetSize(std::uint64_t size) override;
  Status Sync() override;
  std::string Path() const override { return base_->Path(); }

  // Writes the held bytes. kOk when there were none.
  Status Drain();
  // Drains and hands back the wrapped file (null when the drain failed; *status says why).
  std::unique_ptr<File> Release(Status* status);

 private:
  // Writes the full gathered run, but a piece after its last page boundary.
  Status WriteFull();
  static constexpr std::uint64_t kPage = 4096;
  // Counts bytes written through and starts their writeback now and then.
  void Written(std::size_t n);
  static constexpr std::size_t kWritebackEvery = std::size_t{8} << 20;

  std::unique_ptr<File> base_;
  std::size_t capacity_;
  std::size_t unstarted_ = 0;  // bytes written since writeback was last started
  // Page-aligned, like the file offsets its writes start at: the kernel's copy into the page
  // cache ran at a quarter of its speed from a buffer 16 bytes past a page (a plain vector's
  // memory) on the machine where this was measured.
  RawBytes held_;
  std::uint64_t held_at_ = 0;  // file offset of held_[0]
  Status failed_ = Status::kOk;
};

}  // namespace cf
