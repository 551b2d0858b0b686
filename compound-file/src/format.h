// Every constant of the compound-file format that the engine reads or writes. These are
// on-disk facts: they never change.
#pragma once

#include <cstdint>

namespace cf {

// The eight bytes every compound file starts with.
inline constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Header: always 512 bytes at offset 0; a version-4 file pads its first 4096-byte sector.
inline constexpr std::uint32_t kHeaderSize = 512;
inline constexpr std::uint32_t kHeaderDifatEntries = 109;  // FAT sector numbers in the header

// Header field offsets.
inline constexpr std::uint32_t kHdrSignature = 0x00;
inline constexpr std::uint32_t kHdrClsid = 0x08;
inline constexpr std::uint32_t kHdrMinorVersion = 0x18;
inline constexpr std::uint32_t kHdrMajorVersion = 0x1A;
inline constexpr std::uint32_t kHdrByteOrder = 0x1C;
inline constexpr std::uint32_t kHdrSectorShift = 0x1E;
inline constexpr std::uint32_t kHdrMiniSectorShift = 0x20;
inline constexpr std::uint32_t kHdrReserved = 0x22;  // 6 bytes
inline constexpr std::uint32_t kHdrNumDirSectors = 0x28;
inline constexpr std::uint32_t kHdrNumFatSectors = 0x2C;
inline constexpr std::uint32_t kHdrFirstDirSector = 0x30;
inline constexpr std::uint32_t kHdrTransactionSignature = 0x34;
inline constexpr std::uint32_t kHdrMiniStreamCutoff = 0x38;
inline constexpr std::uint32_t kHdrFirstMiniFatSector = 0x3C;
inline constexpr std::uint32_t kHdrNumMiniFatSectors = 0x40;
inline constexpr std::uint32_t kHdrFirstDifatSector = 0x44;
inline constexpr std::uint32_t kHdrNumDifatSectors = 0x48;
inline constexpr std::uint32_t kHdrDifat = 0x4C;

inline constexpr std::uint16_t kByteOrderMark = 0xFFFE;
inline constexpr std::uint16_t kMinorVersion = 0x003E;
inline constexpr std::uint16_t kVersion3 = 3;  // 512-byte sectors
inline constexpr std::uint16_t kVersion4 = 4;  // 4096-byte sectors
inline constexpr std::uint16_t kSectorShift3 = 9;
inline constexpr std::uint16_t kSectorShift4 = 12;
inline constexpr std::uint16_t kMiniSectorShift = 6;
inline constexpr std::uint32_t kMiniSectorSize = 64;
// Streams smaller than this live in the mini stream; larger or equal in regular sectors.
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;

// Sector numbers with a meaning (FAT, mini FAT and DIFAT values).
inline constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;

// Directory.
inline constexpr std::uint32_t kDirEntrySize = 128;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;  // "no entry" in sibling/child ids
inline constexpr std::uint32_t kMaxRegId = 0xFFFFFFFA;
inline constexpr std::uint32_t kMaxNameChars = 31;  // code units before the terminator
inline constexpr std::uint32_t kRootId = 0;

// Directory entry field offsets.
inline constexpr std::uint32_t kDeName = 0x00;        // 64 bytes of UTF-16LE
inline constexpr std::uint32_t kDeNameLength = 0x40;  // bytes, terminator included
inline constexpr std::uint32_t kDeType = 0x42;
inline constexpr std::uint32_t kDeColor = 0x43;
inline constexpr std::uint32_t kDeLeft = 0x44;
inline constexpr std::uint32_t kDeRight = 0x48;
inline constexpr std::uint32_t kDeChild = 0x4C;
inline constexpr std::uint32_t kDeClsid = 0x50;
inline constexpr std::uint32_t kDeStateBits = 0x60;
inline constexpr std::uint32_t kDeCreationTime = 0x64;
inline constexpr std::uint32_t kDeModifiedTime = 0x6C;
inline constexpr std::uint32_t kDeStartSector = 0x74;
inline constexpr std::uint32_t kDeSize = 0x78;

// Directory entry object types.
inline constexpr std::uint8_t kTypeUnused = 0;
inline constexpr std::uint8_t kTypeStorage = 1;
inline constexpr std::uint8_t kTypeStream = 2;
inline constexpr std::uint8_t kTypeRoot = 5;

// Red-black colours.
inline constexpr std::uint8_t kRed = 0;
inline constexpr std::uint8_t kBlack = 1;

// Version-3 files must stay within 2 GiB.
inline constexpr std::uint64_t kMaxVersion3FileSize = 0x80000000ull;
// Version-4 files larger than 2 GiB keep the sector covering this offset as ENDOFCHAIN
// (the range-lock sector) and never put data in it.
inline constexpr std::uint64_t kRangeLockOffset = 0x7FFFFF00ull;

}  // namespace cf
