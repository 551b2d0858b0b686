// A File wrapper that fails on command, for tests and crash drivers: fail the Nth write or
// the Nth read from now on (an I/O error, once or from then on), or behave like a full disk
// once the file would grow past a limit. The control block is shared so the test can arm
// faults while the document owns the file.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "file.h"

namespace cf {

struct FaultControl {
  // Writes (WriteAt, Zero, SetSize, Sync) that still succeed before one fails with
  // kWriteFault; negative: never. Counts down on each write.
  std::int64_t writes_before_failure = -1;
  // After the injected failure, fail every later write too (a dead device).
  bool sticky = false;
  // The file cannot grow past this many bytes (kMediumFull).
  std::uint64_t space_limit = std::numeric_limits<std::uint64_t>::max();
  // Writes seen so far (successful or not).
  std::uint64_t writes = 0;
  bool failed = false;
  bool full = false;  // a write was refused for the space limit
  // The same for reads (ReadAt): reads that still succeed before one fails with
  // kReadFault; negative: never. With read_sticky every later read fails too.
  std::int64_t reads_before_failure = -1;
  bool read_sticky = false;
  std::uint64_t reads = 0;
  bool read_failed = false;
};

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, std::shared_ptr<FaultControl> control)
      : base_(std::move(base)), control_(std::move(control)) {}

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override {
    ++control_->reads;
    if (control_->read_failed && control_->read_sticky) return Status::kReadFault;
    if (control_->reads_before_failure == 0) {
      control_->reads_before_failure = -1;
      control_->read_failed = true;
      return Status::kReadFault;
    }
    if (control_->reads_before_failure > 0) --control_->reads_before_failure;
    return base_->ReadAt(offset, buf, n, got);
  }
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    CF_RETURN_IF_ERROR(Check(offset + n));
    return base_->WriteAt(offset, buf, n);
  }
  Status Zero(std::uint64_t offset, std::size_t n) override {
    CF_RETURN_IF_ERROR(Check(0));
    return base_->Zero(offset, n);
  }
  Status Size(std::uint64_t* size) override { return base_->Size(size); }
  Status SetSize(std::uint64_t size) override {
    CF_RETURN_IF_ERROR(Check(size));
    return base_->SetSize(size);
  }
  Status Sync() override {
    CF_RETURN_IF_ERROR(Check(0));
    return base_->Sync();
  }
  std::string Path() const override { return base_->Path(); }

 private:
  Status Check(std::uint64_t end) {
    ++control_->writes;
    if (control_->failed && control_->sticky) return Status::kWriteFault;
    if (control_->writes_before_failure == 0) {
      control_->writes_before_failure = -1;
      control_->failed = true;
      return Status::kWriteFault;
    }
    if (control_->writes_before_failure > 0) --control_->writes_before_failure;
    std::uint64_t size = 0;
    if (end > control_->space_limit && base_->Size(&size) == Status::kOk && end > size) {
      control_->full = true;
      return Status::kMediumFull;
    }
    return Status::kOk;
  }

  std::unique_ptr<File> base_;
  std::shared_ptr<FaultControl> control_;
};

}  // namespace cf
