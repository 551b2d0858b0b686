// Counts the bytes this process has allocated through operator new, so a test can say how
// much memory a call needed at its peak (in proportion to the file it read) without timing
// or guessing at the allocator's overhead. Linked into the robustness tests only: the
// replacement operators live in alloc_counter.cpp.
#pragma once

#include <cstddef>

namespace robust {

// Bytes allocated and not yet freed.
std::size_t LiveBytes();
// Starts a new peak measurement from what is live now.
void ResetPeak();
// The highest LiveBytes() since ResetPeak(), minus what was live then.
std::size_t PeakGrowth();

}  // namespace robust
