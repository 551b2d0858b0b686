/*
 * Converts element names between UTF-16 and escaped UTF-8, and splits and joins paths of such
 * names. EscapeName and ParseName are the core: JoinPath and EscapeFileName build on the first,
 * ParsePath on the second. Because EscapeName writes '/' inside a name as \x2F, ParsePath can
 * split at each '/' before it decodes anything. The functions keep no state.
 */
#include "names.h"

#include <cstdint>

#include "compound-file/storage.h"
#include "platform/utf8.h"

namespace stgtool {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly `digits` digits from `at`; text that ends too soon gives nothing instead of a
// shorter number.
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

std::string EscapeFileName(std::u16string_view name) {
  if (name == u".") return "\\x2E";
  if (name == u"..") return "\\x2E\\x2E";
  if (name == u".stgtool-metadata") return "\\x2Estgtool-metadata";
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
        // For the text \x00 nothing is appended, which leaves the empty name.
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
    // DecodeUtf8 moves i past the character it reads; the loop relies on that to advance.
    auto cp = DecodeUtf8(text, i);
    if (!cp) return std::nullopt;
    AppendUtf16(out, *cp);
  }
  return out;
}

std::optional<std::vector<std::u16string>> ParsePath(std::string_view text,
                                                     std::vector<std::string>* texts) {
  std::vector<std::u16string> names;
  size_t start = 0;
  // Each round handles the text up to the next '/' or the end; at the end, start becomes
  // text.size() + 1 and stops the loop. "/A//B/" gives A and B, as the empty pieces are skipped.
  // The empty name can still be given, as \x00.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) {
      auto name = ParseName(text.substr(start, slash - start));
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
      // Kept in step with names, so that index i means the same name in both.
      if (texts != nullptr) texts->emplace_back(text.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return names;
}

std::string PathArg::Prefix(std::size_t count) const {
  std::string out;
  for (std::size_t i = 0; i < count && i < texts.size(); ++i) out += (i ? "/" : "") + texts[i];
  return out;
}

std::string NameProblem(const std::u16string& name) {
  if (name.size() > STG_MAX_NAME_LENGTH)
    return "is longer than " + std::to_string(STG_MAX_NAME_LENGTH) + " characters";
  return "";
}

std::string NewNameProblem(const std::u16string& name) {
  if (name.empty()) return "is empty";
  std::string problem = NameProblem(name);
  if (!problem.empty()) return problem;
  // The four characters are ASCII, so the one found can be cast to char for the message.
  const size_t at = name.find_first_of(u"\\/:!");
  if (at != std::u16string::npos)
    return std::string("holds '") + static_cast<char>(name[at]) + "', which a new name may not";
  return "";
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
  return Utf16ToUtf8(text);
}

std::optional<std::u16string> ToUtf16(std::string_view text) {
  return StrictUtf8ToUtf16(text);
}

}  // namespace stgtool
