// Text in a Windows code page to UTF-8, through the C library's converter (iconv): no
// character tables of our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace propset {

class CodePageConverter {
 public:
  // A converter from `code_page` (1200 UTF-16LE, 65001 UTF-8, 1252, 932, ...). When the
  // converter does not know the code page, valid() is false and every conversion fails.
  explicit CodePageConverter(std::uint32_t code_page);
  ~CodePageConverter();
  CodePageConverter(const CodePageConverter&) = delete;
  CodePageConverter& operator=(const CodePageConverter&) = delete;

  bool valid() const { return handle_ != nullptr; }
  // Bytes per code unit: 2 for UTF-16, 4 for UTF-32, else 1. A string ends at the first
  // code unit that is zero.
  std::size_t unit() const { return unit_; }

  // The text up to its first zero code unit (or all of it), in UTF-8; nothing when the
  // bytes are not text in the code page or the converter is not valid.
  std::optional<std::string> ToUtf8(std::span<const std::uint8_t> bytes) const;

 private:
  void* handle_ = nullptr;  // iconv_t
  std::size_t unit_ = 1;
};

// The converter's name for a code page: "CP1252", "UTF-16LE", "ISO-8859-2"...
std::string CodePageCharset(std::uint32_t code_page);

}  // namespace propset
