// Little-endian loads and stores: the only place in the engine that turns bytes into
// integers and back. Every on-disk integer of a compound file is little-endian, whatever
// the machine's own byte order. (Not called endian.h: with this folder on the include
// path, that name stood in for the C library's own <endian.h> in every system header
// that includes it.)
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace cf {

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Load64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Load32(p)) | (static_cast<std::uint64_t>(Load32(p + 4)) << 32);
}

// Turns n words read from the file as bytes (little-endian, as every on-disk integer) into
// the machine's own values, in place. Nothing to do on a little-endian machine, where a
// table read into its own memory already holds its entries.
inline void FromLittleEndian32(std::uint32_t* words, std::size_t n) {
  if constexpr (std::endian::native != std::endian::little) {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
    for (std::size_t i = 0; i < n; ++i) words[i] = Load32(bytes + 4 * i);
  }
}

inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void Store64(std::uint8_t* p, std::uint64_t v) {
  Store32(p, static_cast<std::uint32_t>(v));
  Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace cf
