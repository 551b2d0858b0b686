// The system's message table and its positional formatter, as far as the storage library
// needs them. The signature follows the operating system's FormatMessageA; only the flag
// combinations below are supported, any other returns 0.
//
//   FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY (0x3000)
//     The system text of `message_id` into `buffer`, which holds `size` bytes. Returns the
//     text's length without the terminator, or 0 when there is no text for the id, or the
//     text and its terminator do not fit (the buffer then holds an empty string). With no
//     insertion values (null `arguments`), inserts such as %1 stay as they stand.
//
//   FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY
//   (0x2500)
//     `source` is a zero-terminated format; `buffer` is really a `char**` that receives a new
//     block of at least `size` bytes, to be given back with LocalFree. Returns the length of
//     the text without the terminator; 0 (and a null block) when the text is empty.
//
// Format syntax: %1 .. %99 is replaced by the zero-terminated byte string that
// `arguments[k - 1]` points to; the inserted text is not scanned again. `arguments` ends at
// its first null entry (a null `arguments` holds none): an insert numbered beyond the end
// reads nothing and stays as it stands. %% gives a single %. Every other character, a %
// not followed by a digit or % included, is copied unchanged.
#pragma once

#include <cstdint>

#include "platform/status.h"

using DWORD = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using HLOCAL = void*;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x0400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char* buffer, DWORD size, const DWORD_PTR* arguments);

// Gives back a block that FormatMessageA allocated. Returns null (success); LocalFree(nullptr)
// does nothing.
HLOCAL LocalFree(HLOCAL block);
