// What the platform's memory code shares: the size of a transparent huge page, and whether
// AddressSanitizer owns the allocator (then every block comes from operator new, so that
// the sanitizer keeps checking all of them).
#pragma once

#include <cstddef>

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
#define STG_HEAP_IS_THE_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STG_HEAP_IS_THE_SANITIZERS 1
#endif
#endif
