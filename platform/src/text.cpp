// Conversion between the locale's multibyte encoding and UTF-16. glibc's wchar_t holds a
// Unicode code point in every locale, so mbrtowc/wcrtomb do the encoding work and this file
// only adds UTF-16 surrogates.
#include "platform/text.h"

#include <langinfo.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u16string NarrowToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      // An invalid byte, or a character cut off by the end of the text: mark the byte and
      // go on with the next one from a clean state.
      AppendUtf16(out, kReplacement);
      state = std::mbstate_t{};
      ++i;
      continue;
    }
    AppendUtf16(out, static_cast<char32_t>(wc));
    i += n == 0 ? 1 : n;  // 0 means a zero byte was read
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
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  ForEachCodePoint(text, [&](char32_t c, bool lone) {
    if (lone) {
      out += '?';
      return;
    }
    const std::size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(c), &state);
    if (n == static_cast<std::size_t>(-1)) {
      out += '?';
      state = std::mbstate_t{};
      return;
    }
    out.append(bytes, n);
  });
  // Stateful encodings need the shift back to the initial state at the end.
  const std::size_t n = std::wcrtomb(bytes, L'\0', &state);
  if (n != static_cast<std::size_t>(-1) && n > 1) out.append(bytes, n - 1);
  return out;
}

std::string WideToNarrow(const char16_t* text) {
  if (text == nullptr) return std::string();
  return WideToNarrow(std::u16string_view(text));
}

bool IsDBCSLeadByte(unsigned char byte) {
  if (byte < 0x80 || MB_CUR_MAX < 2) return false;
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return false;
  std::mbstate_t state{};
  wchar_t wc = 0;
  const char c = static_cast<char>(byte);
  return std::mbrtowc(&wc, &c, 1, &state) == static_cast<std::size_t>(-2);
}
