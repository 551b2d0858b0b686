// Text between Qt and the storage library. The library's strings (element names, paths,
// messages) are bytes in the encoding of the C locale, which is not always the UTF-8 that Qt
// assumes for 8-bit text; every crossing goes through these two functions.
#pragma once

#include <QString>
#include <string>

// Bytes in the locale's encoding to display text; invalid bytes show as U+FFFD each.
QString FromLocaleText(const std::string& text);
// Display text to bytes in the locale's encoding; a character it cannot hold becomes '?'.
std::string ToLocaleText(const QString& text);
