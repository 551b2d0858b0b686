/*
 * Converts directory entries between DirEntry and their on-disk bytes, field by field at fixed
 * offsets. Decoding tolerates a bad name length; encoding derives the length afresh from the
 * string, so a damaged one is not carried into a re-encoded entry.
 */
#include "dir_entry.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace cf {

void DecodeEntry(const std::uint8_t* p, std::uint16_t version, DirEntry* e) {
  // The stored length is in bytes and counts the terminator: 22 for "Root Entry" gives 11 units,
  // and the scan stops at the zero after 10.
  std::uint32_t units = Load16(p + kDeNameLength) / 2;
  if (units > kMaxNameChars) units = kMaxNameChars;  // 32 units hold 31 and the terminator
  std::uint32_t len = 0;
  while (len < units && Load16(p + kDeName + 2 * len) != 0) ++len;
  e->name.resize(len);
  for (std::uint32_t i = 0; i < len; ++i)
    e->name[i] = static_cast<char16_t>(Load16(p + kDeName + 2 * i));
  e->type = p[kDeType];
  e->color = p[kDeColor];
  e->left = Load32(p + kDeLeft);
  e->right = Load32(p + kDeRight);
  e->child = Load32(p + kDeChild);
  std::memcpy(e->clsid, p + kDeClsid, 16);
  e->state_bits = Load32(p + kDeStateBits);
  e->ctime = Load64(p + kDeCreationTime);
  e->mtime = Load64(p + kDeModifiedTime);
  e->start = Load32(p + kDeStartSector);
  e->size = version == kVersion3 ? Load32(p + kDeSize) : Load64(p + kDeSize);
}

void EncodeUnused(std::uint8_t* p) {
  std::memset(p, 0, kDirEntrySize);
  // Zero is the root's id, so an absent link needs its own value.
  Store32(p + kDeLeft, kNoStream);
  Store32(p + kDeRight, kNoStream);
  Store32(p + kDeChild, kNoStream);
}

void EncodeEntry(const DirEntry& e, std::uint16_t version, std::uint8_t* p) {
  if (e.type == kTypeUnused) {
    EncodeUnused(p);
    return;
  }
  // The buffer may hold an earlier, longer name; clearing it also supplies the terminator.
  std::memset(p + kDeName, 0, 64);
  std::size_t len = std::min<std::size_t>(e.name.size(), kMaxNameChars);
  for (std::size_t i = 0; i < len; ++i) Store16(p + kDeName + 2 * i, e.name[i]);
  Store16(p + kDeNameLength, static_cast<std::uint16_t>((len + 1) * 2));
  p[kDeType] = e.type;
  p[kDeColor] = e.color;
  Store32(p + kDeLeft, e.left);
  Store32(p + kDeRight, e.right);
  Store32(p + kDeChild, e.child);
  std::memcpy(p + kDeClsid, e.clsid, 16);
  Store32(p + kDeStateBits, e.state_bits);
  Store64(p + kDeCreationTime, e.ctime);
  Store64(p + kDeModifiedTime, e.mtime);
  Store32(p + kDeStartSector, e.start);
  if (version == kVersion3) {
    Store32(p + kDeSize, static_cast<std::uint32_t>(e.size));
    // Without this, bytes already in the buffer would remain in the high half.
    Store32(p + kDeSize + 4, 0);
  } else {
    Store64(p + kDeSize, e.size);
  }
}

}  // namespace cf
