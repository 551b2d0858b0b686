// The engine's tables live in the platform's table memory (platform/table_memory.h): not
// zeroed on resize, and in huge-page mappings from kLargeTable bytes on.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/table_memory.h"

namespace cf {

using ::TableAllocator;

// Raw file bytes: resize() does not zero them.
using RawBytes = std::vector<std::uint8_t, TableAllocator<std::uint8_t>>;

}  // namespace cf
