// A cursor over a bounded span of little-endian bytes. Every read checks the bound: a read
// past the end returns zero, reads nothing and leaves the cursor failed, so a decoder reads a
// whole structure and checks ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/types.h"

namespace propset {

class ByteCursor {
 public:
  ByteCursor() = default;
  // Reads `bytes` starting at `at` (which may be past the end: the first read then fails).
  explicit ByteCursor(std::span<const std::uint8_t> bytes, std::size_t at = 0)
      : bytes_(bytes), pos_(at) {
    if (pos_ > bytes_.size()) ok_ = false;
  }

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }

  std::uint8_t U8() { return static_cast<std::uint8_t>(Little(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Little(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Little(4)); }
  std::uint64_t U64() { return Little(8); }

  GUID Guid() {
    GUID g;
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    for (std::uint8_t& b : g.Data4) b = U8();
    return g;
  }

  // The next `n` bytes; empty (and failed) when fewer remain.
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (!Need(n)) return {};
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  void Skip(std::size_t n) { Take(n); }

  // Moves up to the next multiple of 4 counted from `base`, or to the end when the padding
  // is cut off (the last value of a section need not carry it). Returns whether the bytes
  // passed over were zero, as writers pad.
  bool AlignFrom(std::size_t base) {
    if (!ok_ || pos_ < base) return true;
    std::size_t pad = (4 - (pos_ - base) % 4) % 4;
    if (pad > bytes_.size() - pos_) pad = bytes_.size() - pos_;
    bool zero = true;
    for (std::size_t i = 0; i < pad; ++i) zero = zero && bytes_[pos_ + i] == 0;
    pos_ += pad;
    return zero;
  }

 private:
  bool Need(std::size_t n) {
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::uint64_t Little(std::size_t n) {
    if (!Need(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace propset
