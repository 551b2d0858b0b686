// Hand-built property-set streams for tests: values are written byte by byte, sections and
// offsets are laid out by the builder, and the result can be damaged at will.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace settest {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes U16(std::uint16_t v) {
  Bytes b;
  Put(b, v, 2);
  return b;
}
inline Bytes U32(std::uint32_t v) {
  Bytes b;
  Put(b, v, 4);
  return b;
}
inline Bytes U64(std::uint64_t v) {
  Bytes b;
  Put(b, v, 8);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Raw(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes Pad4(Bytes b) {
  while (b.size() % 4) b.push_back(0);
  return b;
}
inline Bytes Guid(const GUID& g) {
  Bytes b = Cat({U32(g.Data1), U16(g.Data2), U16(g.Data3)});
  b.insert(b.end(), g.Data4, g.Data4 + 8);
  return b;
}

// A value as stored: type word, two bytes of padding, data padded to 4.
inline Bytes Val(std::uint16_t type, const Bytes& data) {
  return Pad4(Cat({U16(type), U16(0), data}));
}
// A code-page string's data: byte count (terminator included), bytes, terminator.
inline Bytes Str(std::string_view bytes) {
  return Cat({U32(static_cast<std::uint32_t>(bytes.size() + 1)), Raw(bytes), Bytes{0}});
}
// A UTF-16 string's data: character count (terminator included), UTF-16LE, terminator.
inline Bytes WStr(std::u16string_view text) {
  Bytes b = U32(static_cast<std::uint32_t>(text.size() + 1));
  for (char16_t c : text) Put(b, c, 2);
  Put(b, 0, 2);
  return b;
}

inline constexpr GUID kSummary{
    0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
inline constexpr GUID kDocSummary{
    0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
inline constexpr GUID kUserDefined{
    0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};

struct Prop {
  std::uint32_t id;
  Bytes value;  // as stored (for id 0, the dictionary without a type word)
};

struct SectionSpec {
  GUID fmtid;
  std::vector<Prop> props;
};

// A code page property (id 1, I2).
inline Prop CodePage(std::uint16_t cp) {
  return {1, Val(0x0002, U16(cp))};
}

// A stream with the sections in order, each value at the next offset after the last.
inline Bytes BuildSet(const std::vector<SectionSpec>& sections) {
  Bytes head = Cat({U16(0xFFFE), U16(0), U32(0x00020006), Bytes(16, 0),
                    U32(static_cast<std::uint32_t>(sections.size()))});
  std::vector<Bytes> bodies;
  for (const SectionSpec& s : sections) {
    std::uint32_t at = 8 + 8 * static_cast<std::uint32_t>(s.props.size());
    Bytes list, values;
    for (const Prop& p : s.props) {
      list = Cat({list, U32(p.id), U32(at + static_cast<std::uint32_t>(values.size()))});
      values = Cat({values, p.value});
    }
    Bytes body = Cat({list, values});
    bodies.push_back(Cat({U32(static_cast<std::uint32_t>(8 + body.size())),
                          U32(static_cast<std::uint32_t>(s.props.size())), body}));
  }
  std::uint32_t offset = static_cast<std::uint32_t>(head.size() + 20 * sections.size());
  Bytes out = head;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    out = Cat({out, Guid(sections[i].fmtid), U32(offset)});
    offset += static_cast<std::uint32_t>(bodies[i].size());
  }
  for (const Bytes& b : bodies) out = Cat({out, b});
  return out;
}

// Offset of the first section in a stream made by BuildSet.
inline std::size_t FirstSection(const Bytes& set) {
  return set[44] | set[45] << 8 | set[46] << 16 | static_cast<std::size_t>(set[47]) << 24;
}

inline void Poke32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace settest
