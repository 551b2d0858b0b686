// A File for power-cut tests: it keeps the bytes the device holds durably apart from the
// changes made since the last Sync, which a power cut may keep or lose in any mix. Reads
// see every change, as a running program does. At any moment a test can ask what the
// device might hold after a cut there: the durable bytes with any subset of the pending
// changes applied in any order, one of them possibly torn (only some of its bytes landed).
// A write of at most 512 bytes that starts on a 512-byte boundary is never torn: devices
// write such a sector whole (the header write relies on it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "memory_file.h"

namespace cf {

struct PowerCutState {
  struct Change {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;  // a write (or zeros written over a range)
    bool resize = false;              // a change of size to `offset` instead
  };
  Bytes durable;                // what survives every cut
  Bytes current;                // what the program sees
  std::vector<Change> pending;  // changes since the last Sync, in order
  // Called after every change and every Sync, e.g. to take cuts at each of them.
  std::function<void()> after_change;

  // What the device might hold after a cut now, chosen by `rng`.
  Bytes Cut(std::mt19937& rng) const {
    Bytes image = durable;
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (rng() % 2) picked.push_back(i);
    std::shuffle(picked.begin(), picked.end(), rng);
    const std::size_t torn = picked.empty() || rng() % 3 ? picked.size() : rng() % picked.size();
    for (std::size_t k = 0; k < picked.size(); ++k) {
      const Change& c = pending[picked[k]];
      if (c.resize) {
        image.resize(static_cast<std::size_t>(c.offset), 0);
        continue;
      }
      const bool whole_sector = c.offset % 512 == 0 && c.bytes.size() <= 512;
      for (std::size_t at = 0; at < c.bytes.size(); at += 512) {
        std::size_t n = std::min<std::size_t>(512, c.bytes.size() - at);
        if (k == torn && !whole_sector) {
          if (rng() % 2) continue;                // this piece never landed
          if (rng() % 4 == 0) n = 1 + rng() % n;  // or only its start did
        }
        const std::size_t end = static_cast<std::size_t>(c.offset) + at + n;
        if (image.size() < end) image.resize(end, 0);
        std::copy(c.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  c.bytes.begin() + static_cast<std::ptrdiff_t>(at + n),
                  image.begin() + static_cast<std::ptrdiff_t>(c.offset + at));
      }
    }
    return image;
  }
};

class PowerCutFile final : public File {
 public:
  explicit PowerCutFile(std::shared_ptr<PowerCutState> state) : state_(std::move(state)) {}

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override {
    MemoryFile view(std::shared_ptr<Bytes>(state_, &state_->current));
    return view.ReadAt(offset, buf, n, got);
  }
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    Record(PowerCutState::Change{offset, std::vector<std::uint8_t>(p, p + n), false});
    return Status::kOk;
  }
  Status Zero(std::uint64_t offset, std::size_t n) override {
    if (offset >= state_->current.size()) return Status::kOk;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, state_->current.size() - offset));
    Record(PowerCutState::Change{offset, std::vector<std::uint8_t>(n, 0), false});
    return Status::kOk;
  }
  Status Size(std::uint64_t* size) override {
    *size = state_->current.size();
    return Status::kOk;
  }
  Status SetSize(std::uint64_t size) override {
    Record(PowerCutState::Change{size, {}, true});
    return Status::kOk;
  }
  Status Sync() override {
    state_->durable = state_->current;
    state_->pending.clear();
    if (state_->after_change) state_->after_change();
    return Status::kOk;
  }

 private:
  void Record(PowerCutState::Change c) {
    Bytes& cur = state_->current;
    if (c.resize) {
      cur.resize(static_cast<std::size_t>(c.offset), 0);
    } else {
      const std::size_t end = static_cast<std::size_t>(c.offset) + c.bytes.size();
      if (cur.size() < end) cur.resize(end, 0);
      std::copy(c.bytes.begin(), c.bytes.end(),
                cur.begin() + static_cast<std::ptrdiff_t>(c.offset));
    }
    state_->pending.push_back(std::move(c));
    if (state_->after_change) state_->after_change();
  }

  std::shared_ptr<PowerCutState> state_;
};

}  // namespace cf
