#include "LocaleText.h"

#include "platform/text.h"

QString FromLocaleText(const std::string& text) {
  return QString::fromStdU16String(NarrowToWide(text));
}

std::string ToLocaleText(const QString& text) {
  return WideToNarrow(text.toStdU16String());
}
