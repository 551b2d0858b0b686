/*
 * Looks a status up in two passes: the first, without arguments, shows whether the text has a
 * place for the subject, and the second fills it. When the second fails, the text of the first
 * stays and the subject counts as unused.
 */
#include "status_text.h"

#include <cctype>
#include <cstdio>

#include "platform/message.h"

namespace stgtool {

std::string StatusText(HRESULT hr, const std::string& subject, bool* used_subject) {
  char plain[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                           static_cast<DWORD>(hr), 0, plain, sizeof plain, nullptr);
  if (used_subject) *used_subject = false;
  if (n == 0) {
    char text[48];
    std::snprintf(text, sizeof text, "Unknown status 0x%08X.", static_cast<unsigned>(hr));
    return text;
  }
  std::string text(plain, n);
  if (text.find("%1") != std::string::npos) {
    char buffer[1024];
    // With the argument-array flag, %1 takes the first entry of this array.
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(subject.c_str()), 0};
    DWORD m = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                             static_cast<DWORD>(hr), 0, buffer, sizeof buffer, args);
    if (m != 0) {
      text.assign(buffer, m);
      if (used_subject) *used_subject = true;
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The cast matters: toupper is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace stgtool
