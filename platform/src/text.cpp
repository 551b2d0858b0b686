// Conversion between the locale's multibyte encoding and UTF-16. glibc's wchar_t holds a
// Unicode code point in every locale, so mbrtowc/wcrtomb do the encoding work and this file
// only adds UTF-16 surrogates, the reading of the C locale as UTF-8, and the escapes of
// element names.
#include "platform/text.h"

#include <langinfo.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789ABCDEF";

// UTF-8, or the C locale's ASCII, which is read as UTF-8.
bool Utf8Locale() {
  const char* codeset = nl_langinfo(CODESET);
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

// Reads the character at text[at] and advances `at` past it; nothing (and `at` unchanged)
// when no valid character starts there. A zero byte is the character U+0000.
class Decoder {
 public:
  std::optional<char32_t> Next(std::string_view text, std::size_t& at) {
    if (utf8_) return DecodeUtf8(text, at);
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state_);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      state_ = std::mbstate_t{};
      return std::nullopt;
    }
    at += n == 0 ? 1 : n;  // 0 means a zero byte was read
    return static_cast<char32_t>(wc);
  }

 private:
  bool utf8_ = Utf8Locale();
  std::mbstate_t state_{};
};

// Writes characters in the locale's encoding.
class Encoder {
 public:
  // Appends `c`; false (nothing appended) when the encoding has no spelling for it.
  bool Put(std::string& out, char32_t c) {
    if (utf8_) {
      AppendUtf8(out, c);
      return true;
    }
    char bytes[MB_LEN_MAX];
    const std::size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(c), &state_);
    if (n == static_cast<std::size_t>(-1)) {
      state_ = std::mbstate_t{};
      return false;
    }
    out.append(bytes, n);
    return true;
  }
  // Appends `c` only when its spelling reads back as `c` alone (some encodings spell two
  // characters alike).
  bool PutExact(std::string& out, char32_t c) {
    if (utf8_) return Put(out, c);
    std::string bytes;
    const std::mbstate_t saved = state_;
    if (!Put(bytes, c)) {
      state_ = saved;
      return false;
    }
    std::size_t at = 0;
    Decoder check;
    const auto back = check.Next(bytes, at);
    if (!back || *back != c || at != bytes.size()) {
      state_ = saved;
      return false;
    }
    out += bytes;
    return true;
  }
  // Stateful encodings need the shift back to the initial state at the end.
  void Finish(std::string& out) {
    if (utf8_) return;
    char bytes[MB_LEN_MAX];
    const std::size_t n = std::wcrtomb(bytes, L'\0', &state_);
    if (n != static_cast<std::size_t>(-1) && n > 1) out.append(bytes, n - 1);
  }

 private:
  bool utf8_ = Utf8Locale();
  std::mbstate_t state_{};
};

void AppendEscape(std::string& out, char16_t unit) {
  out += '\0';
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::u16string NarrowToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  Decoder decoder;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto c = decoder.Next(text, i)) {
      AppendUtf16(out, *c);
    } else {
      // An invalid byte, or a character cut off by the end of the text: mark the byte and
      // go on with the next one.
      AppendUtf16(out, kReplacement);
      ++i;
    }
  }
  return out;
}

bool NarrowToWide(std::string_view text, char16_t* buffer, std::size_t capacity) {
  if (capacity == 0) return false;
  buffer[0] = u'\0';
  if (text.find('\0') != std::string_view::npos) return false;
  const std::u16string wide = NarrowToWide(text);
  if (wide.size() + 1 > capacity) return false;
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
  buffer[wide.size()] = u'\0';
  return true;
}

std::string WideToNarrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  Encoder encoder;
  ForEachCodePoint(text, [&](char32_t c, bool lone) {
    if (lone || !encoder.Put(out, c)) out += '?';
  });
  encoder.Finish(out);
  return out;
}

std::string WideToNarrow(const char16_t* text) {
  if (text == nullptr) return std::string();
  return WideToNarrow(std::u16string_view(text));
}

std::optional<std::u16string> NarrowToWideExact(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return NarrowToWideName(text);
}

std::string WideToNarrowName(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  Encoder encoder;
  std::size_t at = 0;  // the code unit where the current code point starts
  ForEachCodePoint(name, [&](char32_t c, bool lone) {
    const std::size_t units = c > 0xFFFF ? 2 : 1;
    if (lone || c == u'\\' || c == 0 || !encoder.PutExact(out, c)) {
      for (std::size_t k = 0; k < units; ++k) AppendEscape(out, name[at + k]);
    }
    at += units;
  });
  encoder.Finish(out);
  return out;
}

std::optional<std::u16string> NarrowToWideName(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  Decoder decoder;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\0') {
      if (i + 5 > text.size()) return std::nullopt;
      unsigned unit = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int h = HexValue(text[i + k]);
        if (h < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(h);
      }
      if (unit == 0) return std::nullopt;
      out += static_cast<char16_t>(unit);
      i += 5;
      continue;
    }
    const auto c = decoder.Next(text, i);
    if (!c) return std::nullopt;
    AppendUtf16(out, *c);
  }
  return out;
}

bool IsDBCSLeadByte(unsigned char byte) {
  if (byte < 0x80 || MB_CUR_MAX < 2 || Utf8Locale()) return false;
  std::mbstate_t state{};
  wchar_t wc = 0;
  const char c = static_cast<char>(byte);
  return std::mbrtowc(&wc, &c, 1, &state) == static_cast<std::size_t>(-2);
}
