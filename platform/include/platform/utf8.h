// UTF-8 <-> UTF-16 without any locale: compound-file names are UTF-16 and may hold any code
// unit, while messages, JSON and paths on disk are UTF-8. One converter serves every layer,
// so a name reads the same in the checker's report, in the tool's output and in benchmarks.
//
// A lone surrogate (a UTF-16 code unit from 0xD800 to 0xDFFF without its partner) has no
// UTF-8 form: the whole-string conversion writes U+FFFD for it, and ForEachCodePoint reports
// it so that a caller can choose its own escape instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Appends `code_point` in UTF-8. A value that is no Unicode scalar value (a surrogate, or
// above U+10FFFF) is written as U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// Appends `code_point` in UTF-16 (a surrogate pair above U+FFFF). A value that is no Unicode
// scalar value is written as U+FFFD.
void AppendUtf16(std::u16string& out, char32_t code_point);

// Calls f(code_point, lone) for each code point of `text` in order: a well-formed surrogate
// pair gives one call with the combined code point and lone == false; a surrogate without its
// partner gives a call with that code unit and lone == true.
template <typename F>
void ForEachCodePoint(std::u16string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      f(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00), false);
      ++i;
    } else {
      f(c, c >= 0xD800 && c <= 0xDFFF);
    }
  }
}

// Decodes the UTF-8 sequence that starts at text[at] and advances `at` past it. Returns
// nothing (and leaves `at` alone) when no valid sequence starts there: a bad lead or
// continuation byte, a cut-off sequence, an overlong form, a surrogate or a value above
// U+10FFFF. Needs at < text.size().
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& at);

// The whole text in UTF-8; each lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The whole text in UTF-16; each byte where no valid sequence starts becomes U+FFFD and the
// conversion goes on with the next byte.
std::u16string Utf8ToUtf16(std::string_view text);

// The whole text in UTF-16, or nothing when it is not valid UTF-8.
std::optional<std::u16string> StrictUtf8ToUtf16(std::string_view text);
