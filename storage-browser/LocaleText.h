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

// Takes the locale from the environment (setlocale(LC_ALL, "")). When that leaves the
// character type at the plain C locale (no LANG or LC_* set, "C" or "POSIX" asked for, or a
// locale that is not installed), whose ASCII cannot spell most names, the character type
// becomes C.UTF-8 instead, so that every name can be shown and typed exactly. A locale the
// user chose with another encoding (say zh_CN.GBK) is kept. Returns the encoding in use.
std::string UseConfiguredOrUtf8Locale();
