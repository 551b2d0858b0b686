// The property-set stream's layout: sizes, type codes, special ids and the FMTIDs of the
// well-known sets. All integers are little-endian.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace propset::format {

inline constexpr std::uint16_t kByteOrderMark = 0xFFFE;
inline constexpr std::uint32_t kStreamHeaderSize = 28;  // byte order .. number of sections
inline constexpr std::uint32_t kSectionEntrySize = 20;  // FMTID and offset
inline constexpr std::uint32_t kSectionHeaderSize = 8;  // size and number of properties
inline constexpr std::uint32_t kPropertyEntrySize = 8;  // id and offset
inline constexpr std::uint32_t kGuidSize = 16;

// Property ids with a meaning in every set.
inline constexpr std::uint32_t kDictionaryId = 0;
inline constexpr std::uint32_t kCodePageId = 1;
inline constexpr std::uint32_t kLocaleId = 0x80000000u;
inline constexpr std::uint32_t kBehaviourId = 0x80000003u;
// The summary information's total editing time: a FILETIME that holds a length of time.
inline constexpr std::uint32_t kEditTimeId = 10;

// Type words.
inline constexpr std::uint16_t kVector = 0x1000;
inline constexpr std::uint16_t kEmpty = 0x0000;
inline constexpr std::uint16_t kNull = 0x0001;
inline constexpr std::uint16_t kI2 = 0x0002;
inline constexpr std::uint16_t kI4 = 0x0003;
inline constexpr std::uint16_t kR4 = 0x0004;
inline constexpr std::uint16_t kR8 = 0x0005;
inline constexpr std::uint16_t kCy = 0x0006;
inline constexpr std::uint16_t kDate = 0x0007;
inline constexpr std::uint16_t kBstr = 0x0008;
inline constexpr std::uint16_t kError = 0x000A;
inline constexpr std::uint16_t kBool = 0x000B;
inline constexpr std::uint16_t kVariant = 0x000C;
inline constexpr std::uint16_t kI1 = 0x0010;
inline constexpr std::uint16_t kUi1 = 0x0011;
inline constexpr std::uint16_t kUi2 = 0x0012;
inline constexpr std::uint16_t kUi4 = 0x0013;
inline constexpr std::uint16_t kI8 = 0x0014;
inline constexpr std::uint16_t kUi8 = 0x0015;
inline constexpr std::uint16_t kInt = 0x0016;
inline constexpr std::uint16_t kUint = 0x0017;
inline constexpr std::uint16_t kLpstr = 0x001E;
inline constexpr std::uint16_t kLpwstr = 0x001F;
inline constexpr std::uint16_t kFiletime = 0x0040;
inline constexpr std::uint16_t kBlob = 0x0041;
inline constexpr std::uint16_t kCf = 0x0047;
inline constexpr std::uint16_t kClsid = 0x0048;

// Code pages with a fixed meaning.
inline constexpr std::uint16_t kCodePageUtf16 = 1200;
inline constexpr std::uint16_t kCodePageUtf8 = 65001;
// What a section without a code page is read as.
inline constexpr std::uint16_t kDefaultCodePage = 1252;

// Format tags of a clipboard value (CF).
inline constexpr std::int32_t kCfWindows = -1;
inline constexpr std::int32_t kCfMacintosh = -2;

inline constexpr GUID kSummaryInformation{
    0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
inline constexpr GUID kDocumentSummaryInformation{
    0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
inline constexpr GUID kUserDefinedProperties{
    0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};

}  // namespace propset::format
