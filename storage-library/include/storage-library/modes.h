// The mode word of the Structured Storage Library.
//
// A mode is 32 bits. Bits 0 to 27 are the compound-file service's own mode bits
// (STGM_* in compound-file/storage.h); bits 28 to 31 are flags of the library, which it
// clears before a mode reaches the service.
#pragma once

#include <cstdint>

// Library flag for TVNStgStorage::OpenStorageEx: when the storage cannot be opened, it is
// created instead.
inline constexpr std::uint32_t stgOpenOrCreate = 0x10000000;
// The bits that belong to the library and never reach the service.
inline constexpr std::uint32_t stgLibraryFlagsMask = 0xF0000000;

// The modes the library uses by default: read-write with exclusive sharing to open, and the
// same with STGM_CREATE to create an element, replacing one of the same name.
inline constexpr std::uint32_t stgModeOpen = 0x12;
inline constexpr std::uint32_t stgModeCreate = 0x1012;
// Read-only with exclusive sharing: a root opened with it is a read-only root, and every
// storage and stream below it is opened for reading (see TVNStgStorage::ReadOnly).
inline constexpr std::uint32_t stgModeOpenRead = 0x10;

// Paths. A path names an element below a storage: element names joined by backslashes,
// relative to the storage the call is made on ("Dir\Sub\Stream"). Nothing else is special:
// a leading backslash does not mean the root and there is no "." or "..". Empty names (from
// a leading, doubled or trailing backslash, or an empty path) are passed on to the service
// as empty names, which it refuses. Every name has at most 31 UTF-16 code units, whatever
// its length in the locale's encoding. The split is aware of double-byte encodings: the
// second byte of a double-byte character never counts as a separator. The one escape is
// the listing's (storage.h): a zero byte and four hexadecimal digits stand for one code
// unit, so a name that holds a backslash is listed as "a" "\0" "005C" "b" and never split
// into two names.
