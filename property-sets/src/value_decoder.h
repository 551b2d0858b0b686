// Decoding one typed value of a section: scalars, strings in the section's code page,
// vectors and the VARIANT elements inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "code_page.h"
#include "property-sets/property_set.h"

namespace propset {

// The memory a decode may still take. Every value, element and byte copied out is paid for
// before it is made, so that a small hostile stream (a vector of a billion one-byte
// elements, a thousand properties pointing at one large blob) cannot make a large decode.
class Budget {
 public:
  explicit Budget(std::size_t bytes) : left_(bytes) {}
  // Takes `bytes` from what is left; false (taking nothing) when not that much is left.
  bool Spend(std::size_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  std::size_t left() const { return left_; }
  void Restore(std::size_t left) { left_ = left; }

 private:
  std::size_t left_;
};

struct ValueContext {
  const CodePageConverter* narrow = nullptr;  // BSTR and LPSTR: the section's code page
  const CodePageConverter* wide = nullptr;    // LPWSTR: UTF-16LE
  Budget* budget = nullptr;
  bool duration = false;  // a FILETIME here holds a length of time
};

// Decodes the value whose type word starts at `offset` in `section`. A type this decoder
// does not know keeps its bytes up to `unknown_end` (where the next value starts). Sets
// *end to the offset just past what the value took.
Value DecodeValue(std::span<const std::uint8_t> section, std::size_t offset,
                  std::size_t unknown_end, const ValueContext& context, std::size_t* end);

}  // namespace propset
