/*
 * Checks the conversions between UTF-16 and UTF-8 and the per-character helpers beneath them. The
 * lenient converters put U+FFFD where the input is malformed, while StrictUtf8ToUtf16 returns no
 * value for the same input. Both are run over one table, so they must agree on what is valid.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Utf16Case {
  const char* what;
  std::u16string utf16;
  std::string utf8;
};

// UTF-16 to UTF-8 across the width of each encoded form, surrogate pairs and lone surrogates.
TEST(Utf8, ConvertsUtf16ByCodePoint) {
  const Utf16Case cases[] = {
      {"empty", u"", ""},
      {"ASCII and a control character", u"A\x01/", "A\x01/"},
      {"two-byte form", u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
      {"three-byte form", u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
      {"surrogate pair", u"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone high surrogate at the end", std::u16string{u'a', char16_t(0xD800)}, "a\xEF\xBF\xBD"},
      {"lone low surrogate first", std::u16string{char16_t(0xDC00), u'b'},
       "\xEF\xBF\xBD"
       "b"},
      {"high surrogates in a row",
       std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  // In the row with two high surrogates, the first has no partner and is replaced, while the
  // second still pairs with the low one after it.
  for (const Utf16Case& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
}

TEST(Utf8, ForEachCodePointReportsLoneSurrogates) {
  std::vector<std::pair<char32_t, bool>> seen;
  // DBFF and DFFF form a pair: 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF. The second DFFF has no
  // high half before it, and D800 has nothing after it, so both are reported as they are and
  // marked lone.
  const std::u16string text{u'x', char16_t(0xDBFF), char16_t(0xDFFF), char16_t(0xDFFF),
                            char16_t(0xD800)};
  ForEachCodePoint(text, [&](char32_t c, bool lone) { seen.emplace_back(c, lone); });
  const std::vector<std::pair<char32_t, bool>> expected = {
      {U'x', false}, {0x10FFFF, false}, {0xDFFF, true}, {0xD800, true}};
  EXPECT_EQ(seen, expected);
}

// 0xD800 and 0xDFFF are surrogates and 0x110000 is one past the last code point; the helpers
// append U+FFFD for them.
TEST(Utf8, AppendReplacesWhatIsNoScalarValue) {
  std::string utf8;
  AppendUtf8(utf8, 0xD800);
  AppendUtf8(utf8, 0x110000);
  EXPECT_EQ(utf8, "\xEF\xBF\xBD\xEF\xBF\xBD");
  std::u16string utf16;
  AppendUtf16(utf16, 0xDFFF);
  AppendUtf16(utf16, 0x110000);
  EXPECT_EQ(utf16, u"\uFFFD\uFFFD");
}

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string lenient;  // each byte where no sequence starts becomes U+FFFD
  bool valid;
};

TEST(Utf8, ConvertsUtf8ToUtf16) {
  // Some rows are well shaped but decode to a forbidden value: C0 AF would give 0x2F in two bytes
  // where one is enough, ED A0 80 gives 0xD800, and F4 90 80 80 gives 0x110000. Replacement goes
  // byte by byte, so the last of these yields four U+FFFD.
  const Utf8Case cases[] = {
      {"valid text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\U0001F600", true},
      {"stray continuation byte",
       "a\x80"
       "b",
       u"a\uFFFDb", false},
      {"cut off at the end", "a\xE2\x82", u"a\uFFFD\uFFFD", false},
      {"lead byte without continuation",
       "\xC3"
       "A",
       u"\uFFFDA", false},
      {"overlong '/'", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"invalid lead byte", "\xFF", u"\uFFFD", false},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.lenient) << c.what;
    const auto strict = StrictUtf8ToUtf16(c.utf8);
    EXPECT_EQ(strict.has_value(), c.valid) << c.what;
    // Testing strict as well keeps a failed expectation above from leading to a read of an empty
    // optional.
    if (c.valid && strict) {
      EXPECT_EQ(*strict, c.lenient) << c.what;
    }
  }
}

TEST(Utf8, RoundTripsEveryScalarValueWidth) {
  // The values sit at the edges of the encoded widths: 0x7F and 0x80, 0x7FF and 0x800, 0x10000 as
  // the first that needs a surrogate pair, and 0xD7FF and 0xE000 on either side of the surrogates.
  // U+FFFD is included because, as real input, it is valid text.
  for (char32_t c :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::u16string utf16;
    AppendUtf16(utf16, c);
    std::string utf8;
    AppendUtf8(utf8, c);
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(StrictUtf8ToUtf16(utf8), utf16) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
