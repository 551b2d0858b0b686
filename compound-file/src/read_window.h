// A window onto a byte range (of the file, or of the mini stream): one large read that
// serves many small ones, so that reading many small streams costs a system call per
// window rather than one or two each (a read-only document checks the commit counter
// after every read from the file, and on a virtual machine each system call is dear).
//
// The window only holds bytes; its owner decides when they stop being valid and calls
// Drop (after any write that may touch the range, and when the state is loaded again).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "buffer.h"

namespace cf {

class ReadWindow {
 public:
  explicit ReadWindow(std::size_t size) : size_(size) {}

  std::size_t size() const { return size_; }
  bool Holds(std::uint64_t at, std::size_t n) const {
    return len_ != 0 && at >= pos_ && at + n <= pos_ + len_;
  }
  // The held bytes from `at` on (Holds must be true).
  const std::uint8_t* At(std::uint64_t at) const { return bytes_.data() + (at - pos_); }

  // Where a window for bytes [at, at + n) starts so that it reaches ahead in the direction
  // the reads move: from the `unit` holding `at` onwards, or, when the bytes lie before the
  // window held now, back from the end of the unit holding their last byte. A walk through
  // the streams in either order then reads each byte once; a window aligned to its own
  // size read most bytes twice, since small streams keep crossing its boundaries. `size()`
  // must be a multiple of `unit`. The bytes may still not fit (n near size()): the caller
  // checks against the window's end and reads them directly.
  std::uint64_t StartFor(std::uint64_t at, std::size_t n, std::uint32_t unit) const {
    std::uint64_t start = at / unit * unit;
    if (len_ != 0 && at < pos_) {
      const std::uint64_t end = (at + n + unit - 1) / unit * unit;
      start = end > size_ ? std::min(end - size_, start) : 0;
    }
    return start;
  }

  // The window's memory (size() bytes) to read into; it holds nothing until Filled says
  // which bytes the read brought.
  std::uint8_t* Prepare() {
    len_ = 0;
    if (bytes_.size() < size_) bytes_.resize(size_);
    return bytes_.data();
  }
  void Filled(std::uint64_t pos, std::size_t len) {
    pos_ = pos;
    len_ = len;
  }
  void Drop() { len_ = 0; }

 private:
  std::size_t size_;
  RawBytes bytes_;  // size_ bytes once first used
  std::uint64_t pos_ = 0;
  std::size_t len_ = 0;  // bytes held; 0: none
};

}  // namespace cf
