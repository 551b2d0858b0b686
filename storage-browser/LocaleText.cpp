/*
 * Converts text between Qt's UTF-16 and the locale's bytes, and picks the locale that this
 * conversion relies on.
 */
#include "LocaleText.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>

#include "platform/text.h"

QString FromLocaleText(const std::string& text) {
  return QString::fromStdU16String(NarrowToWide(text));
}

std::string ToLocaleText(const QString& text) {
  return WideToNarrow(text.toStdU16String());
}

std::string UseConfiguredOrUtf8Locale() {
  std::setlocale(LC_ALL, "");
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) {
    // When both spellings fail the locale stays as it was, and its own encoding is returned.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
  }
  return nl_langinfo(CODESET);
}
