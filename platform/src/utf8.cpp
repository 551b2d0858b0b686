/*
 * Converts text one code point at a time, keeping no state between calls. Towards UTF-8,
 * ForEachCodePoint pairs the surrogates and AppendUtf8 writes the bytes; towards UTF-16,
 * DecodeUtf8 reads a sequence and moves the index, and AppendUtf16 writes the units. The two
 * readers of UTF-8 differ in how they take a failed decode: one writes U+FFFD and goes on, the
 * other gives up the whole text.
 */
#include "platform/utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c) {
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

void AppendUtf8(std::string& out, char32_t code_point) {
  const char32_t c = IsScalarValue(code_point) ? code_point : kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go in the lead byte, the low six bits 0x29 in the next.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t code_point) {
  char32_t c = IsScalarValue(code_point) ? code_point : kReplacement;
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t extra;
  char32_t c;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // at + extra is the index of the last continuation byte, so it must lie inside the text.
  if (at + extra >= text.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  // The shortest form only: an overlong sequence could smuggle in a '/' or a NUL.
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // C0 AF, for instance, decodes to 0x2F, below the 0x80 that two bytes must reach, and is
  // refused.
  if (c < kSmallest[extra] || !IsScalarValue(c)) return std::nullopt;
  at += extra + 1;
  return c;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](char32_t c, bool lone) { AppendUtf8(out, lone ? kReplacement : c); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto c = DecodeUtf8(text, i)) {
      AppendUtf16(out, *c);
    } else {
      out += static_cast<char16_t>(kReplacement);
      // DecodeUtf8 left i alone, so this step keeps the loop moving. E2 82 41 gives two U+FFFD and
      // then 'A'.
      ++i;
    }
  }
  return out;
}

std::optional<std::u16string> StrictUtf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = DecodeUtf8(text, i);
    if (!c) return std::nullopt;
    AppendUtf16(out, *c);
  }
  return out;
}
