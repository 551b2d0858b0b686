/*
 * Converts element names between UTF-16 and an escaped UTF-8 form, and splits and joins paths made
 * of such names. ParseName reads the escapes that EscapeName writes, and ParsePath cuts at the '/'
 * that JoinPath puts between names. ToUtf8 and ToUtf16 convert plain text and know no escapes. On
 * the way out, one walker pairs up the surrogates; on the way in, one strict decoder reads the raw
 * characters, and bad text gives no result rather than a partial one.
 */
#include "names.h"

#include <cstdint>

namespace stg {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsHigh(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Does not check its input: callers must pass no surrogates and nothing above 0x10FFFF. U+00E9,
// for example, becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks UTF-16 by code points; a lone surrogate is reported with lone = true.
template <typename F>
void ForEachCodePoint(std::u16string_view s, F&& f) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    // The length is tested before the next unit is read, so a high surrogate at the very end
    // counts as lone.
    if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      f(0x10000 + ((char32_t(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00), false);
      ++i;
    } else {
      f(char32_t(c), IsHigh(c) || IsLow(c));
    }
  }
}

// Decodes one UTF-8 code point at text[i]; advances i. Returns nothing when invalid.
std::optional<char32_t> DecodeUtf8(std::string_view text, size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  int extra;
  char32_t cp;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  // i + extra is the index of the sequence's last byte, which must exist before the loop reads it.
  if (i + extra >= text.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects values written with more bytes than they need, as well as surrogates. C0 AF would
  // decode to 0x2F, a second spelling of '/', but that is below the minimum of 0x80 for two bytes.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // Moves on only after success; on failure i still points at the bad sequence.
  i += extra + 1;
  return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wants exactly `digits` digits. `at` may lie past the end, as it does for a text that stops after
// "\x".
std::optional<unsigned> ParseHex(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t k = 0; k < digits; ++k) {
    int h = HexValue(text[at + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

}  // namespace

std::string EscapeName(std::u16string_view name) {
  if (name.empty()) return "\\x00";
  std::string out;
  ForEachCodePoint(name, [&](char32_t cp, bool lone) {
    if (lone) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else if (cp < 0x20 || cp == '\\' || cp == '/') {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      AppendUtf8(out, cp);
    }
  });
  return out;
}

// These two names would mean the current and the parent folder on disk. ParseName turns \x2E back
// into a dot, so the name can still be recovered.
std::string EscapeFileName(std::u16string_view name) {
  if (name == u".") return "\\x2E";
  if (name == u"..") return "\\x2E\\x2E";
  return EscapeName(name);
}

std::optional<std::u16string> ParseName(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] == 'x') {
        auto v = ParseHex(text, i + 2, 2);
        if (!v) return std::nullopt;
        // U+0000 ends a name, so \x00 only ever stands for the whole, empty name.
        if (*v == 0 && text != "\\x00") return std::nullopt;
        if (*v != 0) out += static_cast<char16_t>(*v);
        i += 4;
      } else if (text[i + 1] == 'u') {
        auto v = ParseHex(text, i + 2, 4);
        if (!v) return std::nullopt;
        out += static_cast<char16_t>(*v);
        i += 6;
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto cp = DecodeUtf8(text, i);
    if (!cp) return std::nullopt;
    AppendUtf16(out, *cp);
  }
  return out;
}

std::optional<std::vector<std::u16string>> ParsePath(std::string_view text) {
  std::vector<std::u16string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    // Empty parts are skipped, so "/a//b/" gives a and b, and "/" gives an empty list. An element
    // with an empty name has to be written as \x00.
    if (slash > start) {
      // Escapes are decoded after the split, so a slash written as \x2F stays part of its name.
      auto name = ParseName(text.substr(start, slash - start));
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
    }
    start = slash + 1;
  }
  return names;
}

std::string JoinPath(const std::vector<std::u16string>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '/';
    out += EscapeName(names[i]);
  }
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  // Loses information: lone surrogates become U+FFFD and cannot be recovered.
  ForEachCodePoint(text, [&](char32_t cp, bool lone) { AppendUtf8(out, lone ? 0xFFFD : cp); });
  return out;
}

std::optional<std::u16string> ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    auto cp = DecodeUtf8(text, i);
    if (!cp) return std::nullopt;
    AppendUtf16(out, *cp);
  }
  return out;
}

}  // namespace stg
