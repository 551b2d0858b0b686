// The run index of one sector chain: the chain as runs of contiguous sectors, built once
// (per open stream, per table) so that a position is found by a binary search instead of a
// walk from the chain's start, and so that reads and writes go one system call per run.
// Works the same for regular sectors and mini sectors. Memory: 12 bytes per run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "status.h"

namespace cf {

class ChainIndex {
 public:
  struct Run {
    std::uint32_t first;  // first sector of the run
    std::uint32_t count;  // contiguous sectors
    std::uint32_t index;  // position in the chain of `first`
  };

  std::uint32_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::uint32_t first() const { return runs_.front().first; }
  std::uint32_t last() const { return runs_.back().first + runs_.back().count - 1; }
  const std::vector<Run>& runs() const { return runs_; }

  // The sector at position k (< length()), and in *contiguous how many sectors from it on
  // follow it on disk without a break.
  std::uint32_t Locate(std::uint32_t k, std::uint32_t* contiguous) const {
    std::size_t r = cursor_;
    if (r >= runs_.size() || k < runs_[r].index || k >= runs_[r].index + runs_[r].count) {
      auto it = std::upper_bound(runs_.begin(), runs_.end(), k,
                                 [](std::uint32_t v, const Run& run) { return v < run.index; });
      r = static_cast<std::size_t>(it - runs_.begin()) - 1;
      cursor_ = r;
    }
    const Run& run = runs_[r];
    if (contiguous != nullptr) *contiguous = run.count - (k - run.index);
    return run.first + (k - run.index);
  }
  std::uint32_t At(std::uint32_t k) const { return Locate(k, nullptr); }

  void Append(std::uint32_t sector) {
    if (!runs_.empty() && runs_.back().first + runs_.back().count == sector) {
      ++runs_.back().count;
    } else {
      runs_.push_back(Run{sector, 1, length_});
    }
    ++length_;
  }

  // Appends sectors first .. first + count - 1 (count >= 1).
  void AppendRun(std::uint32_t first, std::uint32_t count) {
    if (!runs_.empty() && runs_.back().first + runs_.back().count == first) {
      runs_.back().count += count;
    } else {
      runs_.push_back(Run{first, count, length_});
    }
    length_ += count;
  }

  // Positions k .. k + count - 1 (within the chain) now hold sectors first .. first +
  // count - 1: a piece of the chain moved elsewhere.
  void Replace(std::uint32_t k, std::uint32_t count, std::uint32_t first) {
    std::vector<Run> out;
    out.reserve(runs_.size() + 2);
    std::uint32_t at = 0;
    auto push = [&](std::uint32_t f, std::uint32_t c) {
      if (c == 0) return;
      if (!out.empty() && out.back().first + out.back().count == f) {
        out.back().count += c;
      } else {
        out.push_back(Run{f, c, at});
      }
      at += c;
    };
    const std::uint32_t end = k + count;
    for (const Run& r : runs_) {
      const std::uint32_t a = r.index, b = r.index + r.count;
      if (a < k) push(r.first, std::min(b, k) - a);  // before the piece
      if (a <= k && k < b) push(first, count);       // the piece, once
      if (b > end) push(r.first + (std::max(a, end) - a), b - std::max(a, end));  // after it
    }
    runs_ = std::move(out);
    cursor_ = 0;
  }

  // Keeps the first n sectors.
  void Truncate(std::uint32_t n) {
    if (n >= length_) return;
    while (!runs_.empty() && runs_.back().index >= n) runs_.pop_back();
    if (!runs_.empty()) runs_.back().count = n - runs_.back().index;
    length_ = n;
    cursor_ = 0;
  }

  void Clear() {
    runs_.clear();
    length_ = 0;
    cursor_ = 0;
  }

  // True when a sector appears twice (a chain that loops back into itself or crosses).
  bool HasOverlap() const {
    if (runs_.size() < 2) return false;  // one run cannot meet itself
    std::vector<Run> sorted(runs_);
    std::sort(sorted.begin(), sorted.end(),
              [](const Run& a, const Run& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
      if (static_cast<std::uint64_t>(sorted[i - 1].first) + sorted[i - 1].count > sorted[i].first)
        return true;
    return false;
  }

 private:
  std::vector<Run> runs_;
  std::uint32_t length_ = 0;
  mutable std::size_t cursor_ = 0;  // the run found last: sequential access skips the search
};

// Walks bytes [pos, pos + n) of a chain of `unit`-byte sectors as runs of contiguous
// sectors: `io(first_sector, offset_in_it, max_len, &done)` handles up to max_len bytes
// starting there and reports how many it did (it may do fewer, never zero).
template <typename Io>
Status ForEachRun(const ChainIndex& chain, std::uint32_t unit, std::uint64_t pos, std::size_t n,
                  Io&& io) {
  while (n > 0) {
    std::uint32_t k = static_cast<std::uint32_t>(pos / unit);
    std::uint32_t off = static_cast<std::uint32_t>(pos % unit);
    if (k >= chain.length()) return Corrupt(Check::kReadPastChain);
    std::uint32_t contiguous = 0;
    std::uint32_t s = chain.Locate(k, &contiguous);
    std::uint64_t avail = static_cast<std::uint64_t>(contiguous) * unit - off;
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, avail));
    std::size_t done = 0;
    CF_RETURN_IF_ERROR(io(s, off, len, &done));
    pos += done;
    n -= done;
  }
  return Status::kOk;
}

}  // namespace cf
