// One bit per sector (or mini sector): which ones a chain has claimed so far. Chains are
// claimed a run of consecutive sectors at a time, a 64-bit word at a time: opening the first
// stream of a file scans every chain, and a bit at a time that cost a file of 100,000
// streams more than reading them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "chain.h"

namespace cf {

class ClaimBitmap {
 public:
  explicit ClaimBitmap(std::uint32_t size)
      : size_(size), words_((std::size_t{size} + 63) / 64, 0) {}

  // Claims the sectors of a chain built within this size, a run at a time; false when one
  // of them already was claimed (the runs before it stay claimed).
  bool ClaimChain(const ChainIndex& chain) {
    for (const ChainIndex::Run& r : chain.runs())
      if (!Claim(r.first, r.first + r.count - 1)) return false;
    return true;
  }
  // Claims the sectors of a chain that lie within the size, whether or not they already were.
  void MarkChain(const ChainIndex& chain) {
    for (const ChainIndex::Run& r : chain.runs()) {
      if (r.first >= size_) continue;
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{r.first} + r.count, size_);
      Mark(r.first, static_cast<std::uint32_t>(end - 1));
    }
  }

  // Claims sectors first..last (inclusive, within the size). When one of them already was
  // claimed, claims those before it (as a walk one sector at a time would) and gives false.
  bool Claim(std::uint32_t first, std::uint32_t last) {
    for (std::size_t w = first / 64; w <= last / 64; ++w) {
      if (const std::uint64_t taken = words_[w] & Mask(w, first, last); taken != 0) {
        const std::uint32_t hit = static_cast<std::uint32_t>(w * 64) + std::countr_zero(taken);
        if (hit > first) Mark(first, hit - 1);
        return false;
      }
    }
    Mark(first, last);
    return true;
  }

  // Claims sectors first..last whether or not they already were.
  void Mark(std::uint32_t first, std::uint32_t last) {
    for (std::size_t w = first / 64; w <= last / 64; ++w) words_[w] |= Mask(w, first, last);
  }
  // Claims sectors first..last; those already claimed are claimed in `again` too, which
  // must be as large.
  void MarkCounting(std::uint32_t first, std::uint32_t last, ClaimBitmap* again) {
    for (std::size_t w = first / 64; w <= last / 64; ++w) {
      const std::uint64_t m = Mask(w, first, last);
      again->words_[w] |= words_[w] & m;
      words_[w] |= m;
    }
  }
  std::uint32_t size() const { return size_; }

  // Whether one of sectors first..last is claimed.
  bool Any(std::uint32_t first, std::uint32_t last) const {
    for (std::size_t w = first / 64; w <= last / 64; ++w)
      if ((words_[w] & Mask(w, first, last)) != 0) return true;
    return false;
  }

 private:
  // The bits of word w that lie within first..last.
  static std::uint64_t Mask(std::size_t w, std::uint32_t first, std::uint32_t last) {
    const std::uint64_t lo =
        w == first / 64 ? ~std::uint64_t{0} << (first % 64) : ~std::uint64_t{0};
    const std::uint64_t hi =
        w == last / 64 ? ~std::uint64_t{0} >> (63 - last % 64) : ~std::uint64_t{0};
    return lo & hi;
  }

  std::uint32_t size_;
  std::vector<std::uint64_t> words_;
};

}  // namespace cf
