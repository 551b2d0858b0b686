// Status codes of the compound-file service, as the operating system would define them.
// A status is a 32-bit signed value; 0 is success. Every name here is a fixed value that
// callers and stored messages rely on: never renumber.
#pragma once

#include <cstdint>

using HRESULT = std::int32_t;

namespace platform_detail {
// The codes are written as unsigned hex because their top bit is set and they exceed the largest
// HRESULT. The cast keeps the 32 bits and yields a negative number: 0x80030002 becomes
// -2147287038. Brace initialisation would reject this as narrowing.
constexpr HRESULT Code(std::uint32_t v) { return static_cast<HRESULT>(v); }
}  // namespace platform_detail

inline constexpr HRESULT S_OK = 0;
// Positive, so SUCCEEDED accepts it; a caller that must tell it from S_OK has to compare the value
// itself.
inline constexpr HRESULT S_FALSE = 1;

// The STG_E_ codes share the upper half 0x8003 and differ in the lower 16 bits.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = platform_detail::Code(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = platform_detail::Code(0x80030002u);
inline constexpr HRESULT STG_E_PATHNOTFOUND = platform_detail::Code(0x80030003u);
inline constexpr HRESULT STG_E_TOOMANYOPENFILES = platform_detail::Code(0x80030004u);
inline constexpr HRESULT STG_E_ACCESSDENIED = platform_detail::Code(0x80030005u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = platform_detail::Code(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = platform_detail::Code(0x80030009u);
inline constexpr HRESULT STG_E_NOMOREFILES = platform_detail::Code(0x80030012u);
inline constexpr HRESULT STG_E_DISKISWRITEPROTECTED = platform_detail::Code(0x80030013u);
inline constexpr HRESULT STG_E_SEEKERROR = platform_detail::Code(0x80030019u);
inline constexpr HRESULT STG_E_WRITEFAULT = platform_detail::Code(0x8003001Du);
inline constexpr HRESULT STG_E_READFAULT = platform_detail::Code(0x8003001Eu);
inline constexpr HRESULT STG_E_SHAREVIOLATION = platform_detail::Code(0x80030020u);
inline constexpr HRESULT STG_E_LOCKVIOLATION = platform_detail::Code(0x80030021u);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = platform_detail::Code(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = platform_detail::Code(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = platform_detail::Code(0x80030070u);
inline constexpr HRESULT STG_E_INVALIDHEADER = platform_detail::Code(0x800300FBu);
inline constexpr HRESULT STG_E_INVALIDNAME = platform_detail::Code(0x800300FCu);
inline constexpr HRESULT STG_E_INVALIDFLAG = platform_detail::Code(0x800300FFu);
inline constexpr HRESULT STG_E_INUSE = platform_detail::Code(0x80030100u);
inline constexpr HRESULT STG_E_REVERTED = platform_detail::Code(0x80030102u);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = platform_detail::Code(0x80030109u);
inline constexpr HRESULT STG_E_DOCFILETOOLARGE = platform_detail::Code(0x80030111u);
// These three have other upper halves, so compare whole values: E_INVALIDARG (0x80070057) and
// STG_E_INVALIDPARAMETER (0x80030057) agree in the lower half yet are unequal.
inline constexpr HRESULT E_NOTIMPL = platform_detail::Code(0x80004001u);
inline constexpr HRESULT E_OUTOFMEMORY = platform_detail::Code(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = platform_detail::Code(0x80070057u);

// Tests the sign alone, so S_OK and S_FALSE both pass.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// The exact complement of SUCCEEDED. It relies on HRESULT being signed: with an unsigned type no
// code would count as failed.
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
