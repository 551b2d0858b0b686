// A memory stream that records every primitive call, to check which calls the contract
// operations make, and that can be told to fall short.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tstream.h"

// One position serves Read, Write and Seek. Calls are logged before they act, so a call that falls
// short still shows up, and a test can clear the log to leave out its own setup.
class FakeStream : public TStream {
 public:
  explicit FakeStream(std::string data = {}) : data_(std::move(data)) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    calls.push_back("Read(" + std::string(buffer == nullptr ? "null" : "buf") + "," +
                    std::to_string(count) + ")");
    // With 10 bytes and the position at 4, 6 are left. After a seek past the end this is negative,
    // which the next line turns into a read of nothing.
    std::int32_t n = std::min<std::int32_t>(count, static_cast<std::int32_t>(data_.size()) - pos_);
    n = std::max(0, std::min(n, read_limit));
    // A read of zero bytes may come with a null buffer, so the copy is skipped.
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    calls.push_back("Write(" + std::to_string(count) + ")");
    const std::int32_t n = std::min(count, write_limit);
    // Grows only when the write runs past the end; writing over the middle keeps the tail.
    if (static_cast<std::size_t>(pos_ + n) > data_.size())
      data_.resize(static_cast<std::size_t>(pos_ + n));
    std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override {
    calls.push_back("Seek(" + std::to_string(offset) + "," + std::to_string(origin) + ")");
    const std::int32_t base = origin == 0   ? 0
                              : origin == 1 ? pos_
                                            : static_cast<std::int32_t>(data_.size());
    pos_ = base + offset;
    return pos_;
  }

  const std::string& data() const { return data_; }

  std::vector<std::string> calls;
  std::int32_t read_limit = INT32_MAX;   // most bytes one Read delivers
  std::int32_t write_limit = INT32_MAX;  // most bytes one Write takes

 private:
  std::string data_;
  std::int32_t pos_ = 0;
};
