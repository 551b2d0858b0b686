// Counting in sectors: how many sectors (or mini sectors) of `unit` bytes hold `bytes`
// bytes. The one place that rounds up, so that every chain length agrees with every size.
#pragma once

#include <cstdint>

namespace cf {

inline constexpr std::uint64_t SectorsFor(std::uint64_t bytes, std::uint32_t unit) {
  return bytes / unit + (bytes % unit != 0 ? 1 : 0);
}

}  // namespace cf
