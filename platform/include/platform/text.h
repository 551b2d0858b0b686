// Text as the storage library sees it: narrow strings are byte strings in the multibyte
// encoding of the current C locale (LC_CTYPE; the program calls setlocale(LC_ALL, "")), and
// the compound-file service takes UTF-16 names.
//
// Bytes that are not valid in the locale's encoding become U+FFFD, one for each such byte,
// so that nothing is dropped without a trace. Going back, a UTF-16 surrogate without its
// partner, or a character the encoding cannot represent, becomes '?'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Fixed wide buffers the service is given, in code units with the terminator.
inline constexpr std::size_t kElementNameBufferSize = 32;
inline constexpr std::size_t kPathBufferSize = 261;

// Converts `text` into `buffer`, which holds `capacity` code units, and terminates it. When
// the wide form and its terminator do not fit, or the text holds a zero byte (which a
// zero-terminated wide string could not carry whole), the buffer receives the empty string
// and the result is false: a text is never cut. Needs capacity >= 1.
bool NarrowToWide(std::string_view text, char16_t* buffer, std::size_t capacity);
template <std::size_t N>
bool NarrowToWide(std::string_view text, char16_t (&buffer)[N]) {
  return NarrowToWide(text, buffer, N);
}
// The whole text in UTF-16, without a length limit.
std::u16string NarrowToWide(std::string_view text);

// The whole wide text in the locale's encoding.
std::string WideToNarrow(std::u16string_view text);
// A zero-terminated wide text; null gives the empty string.
std::string WideToNarrow(const char16_t* text);

// True when `byte` starts a two-byte character in the locale's encoding: only double-byte
// encodings (GBK, Big5, Shift-JIS and the like) have such lead bytes; UTF-8 and single-byte
// encodings have none.
bool IsDBCSLeadByte(unsigned char byte);
