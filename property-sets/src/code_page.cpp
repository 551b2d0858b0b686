/*
 * Maps a code page number to a charset name, opens one iconv descriptor for it, and converts byte
 * strings to UTF-8 through that descriptor. A conversion first looks for the terminating zero in
 * the raw bytes, then feeds iconv only what precedes it. The descriptor carries shift state from
 * call to call, so each conversion starts by resetting it, and one converter must not run two
 * conversions at once even though ToUtf8 is const.
 */
#include "code_page.h"

#include <errno.h>
#include <iconv.h>

#include <vector>

namespace propset {
namespace {

iconv_t Handle(void* h) {
  return static_cast<iconv_t>(h);
}

}  // namespace

std::string CodePageCharset(std::uint32_t code_page) {
  // Code pages whose converter name is not "CP" and the number.
  switch (code_page) {
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 65000:
      return "UTF-7";
    case 65001:
      return "UTF-8";
    case 20127:
      return "ASCII";
    case 10000:
      return "MACINTOSH";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
      return "EUC-JP";
    case 51932:
      return "EUC-JP";
    case 51936:
      return "EUC-CN";
    case 51949:
      return "EUC-KR";
    case 50220:
      return "ISO-2022-JP";
    case 50225:
      return "ISO-2022-KR";
    case 52936:
      return "HZ-GB-2312";
    case 54936:
      return "GB18030";
    default:
      break;
  }
  // 28591..28606: ISO-8859-1..16.
  if (code_page >= 28591 && code_page <= 28606)
    return "ISO-8859-" + std::to_string(code_page - 28590);
  // 932 gives "CP932". The number is not checked here: a name iconv does not know makes iconv_open
  // fail in the constructor.
  return "CP" + std::to_string(code_page);
}

CodePageConverter::CodePageConverter(std::uint32_t code_page) {
  std::string charset = CodePageCharset(code_page);
  iconv_t h = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports failure as -1, not null; handle_ then stays null, which valid(), ToUtf8 and
  // the destructor test for.
  if (h != reinterpret_cast<iconv_t>(-1)) handle_ = h;
  // Set even when the open failed, because DictionaryEntries sizes names by unit() before it
  // checks valid().
  if (code_page == 1200 || code_page == 1201) unit_ = 2;
  if (code_page == 12000 || code_page == 12001) unit_ = 4;
}

CodePageConverter::~CodePageConverter() {
  if (handle_) iconv_close(Handle(handle_));
}

std::optional<std::string> CodePageConverter::ToUtf8(std::span<const std::uint8_t> bytes) const {
  if (!handle_) return std::nullopt;
  // Up to the first zero code unit; a cut-off code unit is only allowed after it.
  std::size_t whole = bytes.size() - bytes.size() % unit_;
  std::size_t length = whole;
  bool terminated = false;
  for (std::size_t at = 0; at < whole && !terminated; at += unit_) {
    bool zero = true;
    for (std::size_t k = 0; k < unit_; ++k) zero = zero && bytes[at + k] == 0;
    if (zero) {
      length = at;
      terminated = true;
    }
  }
  // In UTF-16LE the bytes 41 00 00 00 7F give "A", the odd byte lying after the zero; 41 00 7F has
  // no zero unit and fails.
  if (!terminated && whole != bytes.size()) return std::nullopt;

  iconv_t h = Handle(handle_);
  iconv(h, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  std::string out;
  std::vector<char> buffer(length * 4 + 16);
  char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
  std::size_t in_left = length;
  char* to;
  std::size_t to_left;
  while (in_left > 0) {
    to = buffer.data();
    to_left = buffer.size();
    std::size_t r = iconv(h, &in, &in_left, &to, &to_left);
    out.append(buffer.data(), to);
    // E2BIG: the buffer is full, go on; EILSEQ, EINVAL: not text in this code page.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return std::nullopt;
  }
  // What a stateful encoding still holds.
  to = buffer.data();
  to_left = buffer.size();
  if (iconv(h, nullptr, nullptr, &to, &to_left) == static_cast<std::size_t>(-1))
    return std::nullopt;
  out.append(buffer.data(), to);
  // Nonzero bytes can still decode to U+0000, as "+AAA-" does in UTF-7, so the result is cut
  // again.
  if (out.find('\0') != std::string::npos) out.resize(out.find('\0'));
  return out;
}

}  // namespace propset
