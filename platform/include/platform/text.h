// Text as the storage library sees it: narrow strings are byte strings in the multibyte
// encoding of the current C locale (LC_CTYPE, which the program takes from the
// environment), and the compound-file service takes UTF-16 names. The C (POSIX) locale, a
// program's locale until it calls setlocale and the one of a session without LANG, is read
// as UTF-8: its own encoding is ASCII, which could spell no name beyond it.
//
// Two kinds of conversion:
// - for showing text (stream content): NarrowToWide and WideToNarrow never fail. Bytes that
//   are not valid in the encoding become U+FFFD, one for each such byte; a surrogate without
//   its partner, or a character the encoding cannot spell, becomes '?'.
// - for element names and file paths, where a wrong character reaches another element or
//   file: the exact conversions below, which never replace anything.
#pragma once

#include <cstddef>
#include <optional>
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

// The text in UTF-16, or nothing when a byte is not valid in the locale's encoding or is
// zero. For file paths.
std::optional<std::u16string> NarrowToWideExact(std::string_view text);

// Element names. A name may hold any UTF-16 code unit but U+0000, and not every code unit
// has a spelling in the locale's encoding: a lone surrogate has none in any encoding, and a
// legacy encoding (GBK, Latin-1...) lacks most of Unicode. So that every name can be
// listed, and every listed text names that very element again, WideToNarrowName writes
// each code unit that has no spelling which reads back as itself, and every backslash (the
// separator of paths), as an escape: a zero byte followed by the code unit in four
// upper-case hexadecimal digits ("\0D800" for a lone U+D800, "\0005C" for '\'). No name
// can hold a zero byte, so an escape never means anything else. Everything else is the
// locale's plain spelling: in a UTF-8 locale an ordinary name is its UTF-8 form.
std::string WideToNarrowName(std::u16string_view name);
// The inverse: the name a text stands for, escapes included, or nothing when the text is
// not exactly one (a byte not valid in the encoding, a zero byte that does not begin an
// escape of a nonzero code unit). Never guesses: "a?" is the name "a?".
std::optional<std::u16string> NarrowToWideName(std::string_view text);

// True when `byte` starts a two-byte character in the locale's encoding: only double-byte
// encodings (GBK, Big5, Shift-JIS and the like) have such lead bytes; UTF-8 and single-byte
// encodings have none.
bool IsDBCSLeadByte(unsigned char byte);
