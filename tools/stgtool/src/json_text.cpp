/*
 * Builds quoted JSON strings from UTF-16 or UTF-8, escaping what JSON does not allow bare and
 * passing the rest on as UTF-8.
 */
#include "json_text.h"

#include <cstdio>

#include "names.h"

namespace stgtool {

std::string JsonString(std::u16string_view s) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool low = c >= 0xDC00 && c <= 0xDFFF;
    // Both halves go to ToUtf8 together, as D83D DE00 makes one character of four bytes; a half
    // alone falls to the escape below.
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out += ToUtf8(s.substr(i, 2));
      ++i;
    } else if (high || low || c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += ToUtf8(s.substr(i, 1));
    }
  }
  return out + "\"";
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  char esc[8];
  for (char c : utf8) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      // Bytes from 0x80 up pass unchanged, without a check that they form valid UTF-8.
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace stgtool
