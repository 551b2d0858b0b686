#include "NameOrder.h"

#include <QCollator>
#include <QLocale>
#include <algorithm>
#include <array>

#include "LocaleText.h"

namespace {

const QCollator& Collator() {
  // One fixed locale, not the process's: under the C locale a plain comparison would put
  // every capital before every small letter ("Banana" before "apple").
  static const QCollator collator = [] {
    QCollator c{QLocale(QLocale::English, QLocale::UnitedStates)};
    c.setCaseSensitivity(Qt::CaseSensitive);
    c.setNumericMode(false);
    c.setIgnorePunctuation(false);
    return c;
  }();
  return collator;
}

int Sign(int value) {
  return (value > 0) - (value < 0);
}

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

bool IsPrintableByte(unsigned char c) {
  return c >= kFirstPrintable && c <= kLastPrintable;
}

// The collation on printable ASCII, as a table. Each of these characters has one weight of
// its own at the first level of the collation, but a small and a capital letter share one
// there and differ only at the case level, where the small letter comes first; there are
// no contractions among them. So two such names compare as the sequences of their first-
// level weights (a name that is a prefix of the other first), then, where those are equal,
// as the sequences of their case bits. The table is read off the collation at start and
// checked against it on pairs that would show a difference; should a collation ever break
// these rules, the check fails and every name goes through the collation.
struct TAsciiOrder {
  std::array<std::uint8_t, 128> primary{};
  std::array<bool, 128> capital{};
  bool usable = false;

  TAsciiOrder() {
    std::string chars;
    for (int c = kFirstPrintable; c <= kLastPrintable; ++c) chars += static_cast<char>(c);
    std::sort(chars.begin(), chars.end(), [](char a, char b) {
      return Collator().compare(QString(QChar(a)), QString(QChar(b))) < 0;
    });
    int rank = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(chars[i]);
      const bool sameLetter = i > 0 && c >= 'A' && c <= 'Z' && chars[i - 1] == c - 'A' + 'a';
      if (!sameLetter) ++rank;
      primary[c] = static_cast<std::uint8_t>(rank);
      capital[c] = c >= 'A' && c <= 'Z';
    }
    usable = true;
    const char* const probes[][2] = {
        {"aB", "Ab"},       {"ab", "aB"},   {"a", "A"},   {"A", "b"},         {"ab", "A"},
        {"a b", "ab"},      {"a-b", "a_b"}, {"a1", "aa"}, {"Z", "a0"},        {"file", "File1"},
        {"x.doc", "x_doc"}, {"AB", "ab c"}, {"!", "~"},   {"Data 2", "data1"}};
    for (const auto& probe : probes) {
      const int fast = Compare(probe[0], probe[1]);
      const int full =
          Sign(Collator().compare(QString::fromLatin1(probe[0]), QString::fromLatin1(probe[1])));
      if (fast != full || Compare(probe[1], probe[0]) != -full) usable = false;
    }
  }

  int Compare(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int pa = primary[static_cast<unsigned char>(a[i])];
      const int pb = primary[static_cast<unsigned char>(b[i])];
      if (pa != pb) return pa < pb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const bool ca = capital[static_cast<unsigned char>(a[i])];
      const bool cb = capital[static_cast<unsigned char>(b[i])];
      if (ca != cb) return ca ? 1 : -1;
    }
    return 0;
  }
};

const TAsciiOrder& AsciiOrder() {
  static const TAsciiOrder order;
  return order;
}

}  // namespace

bool IsPrintableAscii(const std::string& name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsPrintableByte(static_cast<unsigned char>(c)); });
}

int NameCollation(const QString& a, const QString& b) {
  const int order = Collator().compare(a, b);
  if (order != 0) return order;
  // The collation ignores some characters (controls such as the \x05 of property-set
  // streams); a tie of different names still gets one fixed order.
  return QString::compare(a, b, Qt::CaseSensitive);
}

int NameCollationOfBytes(const std::string& a, bool aAscii, const std::string& b, bool bAscii) {
  static const TAsciiOrder& ascii = AsciiOrder();
  if (aAscii && bAscii && ascii.usable) return ascii.Compare(a, b);
  return NameCollation(FromLocaleText(a), FromLocaleText(b));
}

int NameCollationOfBytes(const std::string& a, const std::string& b) {
  return NameCollationOfBytes(a, IsPrintableAscii(a), b, IsPrintableAscii(b));
}
