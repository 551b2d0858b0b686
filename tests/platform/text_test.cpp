#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_locale.h"

namespace {

// A string of n code units of 'a'.
std::string As(std::size_t n) {
  return std::string(n, 'a');
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const char kGrin[] = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units

class Utf8Text : public testing::Test {
 protected:
  ScopedLocale locale_{"C.UTF-8"};
  void SetUp() override { ASSERT_TRUE(locale_.ok()); }
};

class CLocaleText : public testing::Test {
 protected:
  ScopedLocale locale_{"C"};
};

class DoubleByteText : public testing::Test {
 protected:
  ScopedLocale locale_{kDoubleByteLocale};
  void SetUp() override {
    if (!locale_.ok())
      GTEST_SKIP() << kDoubleByteLocale << " is not installed here (./dev test generates it)";
  }
};

}  // namespace

TEST_F(Utf8Text, FixedBufferTakesTheWholeTextOrNothing) {
  const struct {
    std::string text;
    bool fits;
  } cases[] = {
      {"", true},
      {As(31), true},
      {As(32), false},
      {As(29) + kGrin, true},          // 31 code units
      {As(30) + kGrin, false},         // 32 code units: the pair is never split
      {Repeat("\xC3\xA9", 31), true},  // 62 bytes, 31 code units
      {Repeat("\xC3\xA9", 32), false},
      {std::string("a\0b", 3), false},  // a zero byte would cut the name short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size() << " bytes");
    char16_t buffer[kElementNameBufferSize + 1];
    buffer[kElementNameBufferSize] = u'#';
    std::fill_n(buffer, kElementNameBufferSize, u'x');
    EXPECT_EQ(NarrowToWide(c.text, buffer, kElementNameBufferSize), c.fits);
    EXPECT_EQ(buffer[kElementNameBufferSize], u'#') << "wrote past the buffer";
    if (c.fits) {
      EXPECT_EQ(std::u16string(buffer), NarrowToWide(c.text));
    } else {
      EXPECT_EQ(buffer[0], u'\0');
    }
  }
}

TEST_F(Utf8Text, ConvertsBothWaysWithSurrogatePairs) {
  const std::string narrow = std::string(
                                 "Stra\xC3\x9F"
                                 "e ") +
                             kGrin + " \xE4\xB8\xAD";
  const std::u16string wide = u"Stra\u00DFe \U0001F600 \u4E2D";
  EXPECT_EQ(NarrowToWide(narrow), wide);
  EXPECT_EQ(WideToNarrow(wide), narrow);
  EXPECT_EQ(WideToNarrow(wide.c_str()), narrow);
  EXPECT_EQ(WideToNarrow(static_cast<const char16_t*>(nullptr)), "");
}

TEST_F(Utf8Text, InvalidBytesBecomeOneReplacementEach) {
  const struct {
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"a\xC3", u"a\uFFFD"},  // sequence cut off by the end
      {"\xE4\xB8"
       "b",
       u"\uFFFD\uFFFDb"},                       // cut off before an ASCII byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.narrow);
    EXPECT_EQ(NarrowToWide(c.narrow), c.wide);
  }
}

TEST_F(Utf8Text, UnpairedSurrogatesBecomeQuestionMarks) {
  const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t lone_low[] = {0xDE00, u'a', 0};
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(WideToNarrow(lone_high), "a?b");
  EXPECT_EQ(WideToNarrow(lone_low), "?a");
  EXPECT_EQ(WideToNarrow(reversed), "??");
  EXPECT_EQ(WideToNarrow(std::u16string_view(u"\xD83D", 1)), "?");
}

TEST_F(Utf8Text, HasNoLeadBytes) {
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(IsDBCSLeadByte(static_cast<unsigned char>(b))) << b;
}

TEST_F(DoubleByteText, LeadBytesComeFromTheEncoding) {
  EXPECT_TRUE(IsDBCSLeadByte(0x81));
  EXPECT_TRUE(IsDBCSLeadByte(0xD6));
  EXPECT_TRUE(IsDBCSLeadByte(0xFE));
  EXPECT_FALSE(IsDBCSLeadByte('a'));
  EXPECT_FALSE(IsDBCSLeadByte('\\'));
  EXPECT_FALSE(IsDBCSLeadByte(0x80));
  EXPECT_FALSE(IsDBCSLeadByte(0xFF));
}

TEST_F(DoubleByteText, ConvertsDoubleByteCharacters) {
  // U+4E2D is D6 D0; U+4E57 is 81 5C, whose second byte is a backslash.
  const std::string narrow =
      "\xD6\xD0\x81\x5C"
      "a";
  EXPECT_EQ(NarrowToWide(narrow), u"\u4E2D\u4E57a");
  EXPECT_EQ(WideToNarrow(u"\u4E2D\u4E57a"), narrow);
  EXPECT_EQ(WideToNarrow(u"a\U0001F600"), "a?") << "GBK has no emoji";

  // 31 double-byte characters are 62 bytes but 31 code units: they fit a name buffer.
  const std::string name = Repeat("\xD6\xD0", 31);
  char16_t buffer[kElementNameBufferSize];
  EXPECT_TRUE(NarrowToWide(name, buffer));
  EXPECT_FALSE(NarrowToWide(name + "\xD6\xD0", buffer));
}

TEST_F(CLocaleText, ReadsAndWritesUtf8) {
  // A program that never set a locale, or runs without LANG: UTF-8, never '?'.
  EXPECT_EQ(NarrowToWide("a\xC3\xA9\xE4\xB8\xAD"), u"a\u00E9\u4E2D");
  EXPECT_EQ(WideToNarrow(u"a\u00E9\u4E2D"), "a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(WideToNarrowName(u"\u1EA1"), "\xE1\xBA\xA1");
  EXPECT_EQ(NarrowToWideName("\xE1\xBA\xA1"), u"\u1EA1");
}

namespace {

// A zero byte and what follows it: an escape in a name's text.
std::string Escape(const char* hex) {
  return std::string(1, '\0') + hex;
}

std::u16string Units(std::initializer_list<char16_t> units) {
  return std::u16string(units);
}

// Names every locale must list under a text that names them again.
const std::u16string kNames[] = {
    u"Plain",
    u"a?",
    u"a\u00E9",
    u"\u1EA1\u1EA0 Vi\u1EC7t",  // Vietnamese: not in GBK
    u"\u4E2D\u6587\u540D\u5B57",
    u"\u0001CompObj",
    u"a\\b",  // the path separator
    u"grin \U0001F600",
    u"\uFFFD",  // the replacement character is a name of its own
    Units({u'x', 0xD800}),
    Units({0xDC00, u'y'}),
    Units({0xDE00, 0xD83D}),  // halves in the wrong order
};

void ExpectEveryNameRoundTrips() {
  for (const std::u16string& name : kNames) {
    const std::string text = WideToNarrowName(name);
    EXPECT_EQ(NarrowToWideName(text), name) << testing::PrintToString(text);
  }
}

}  // namespace

TEST_F(Utf8Text, NamesRoundTripWithEscapesOnlyWhereNeeded) {
  ExpectEveryNameRoundTrips();
  EXPECT_EQ(WideToNarrowName(u"a\u00E9"), "a\xC3\xA9");
  EXPECT_EQ(WideToNarrowName(u"a\\b"), "a" + Escape("005C") + "b");
  EXPECT_EQ(WideToNarrowName(Units({u'x', 0xD800})), "x" + Escape("D800"));
  // Escapes may be written in either case; an escape of a character with a spelling names
  // the same element as the spelling.
  EXPECT_EQ(NarrowToWideName(Escape("d800")), Units({0xD800}));
  EXPECT_EQ(NarrowToWideName(Escape("0041")), u"A");
}

TEST_F(Utf8Text, TextsThatAreNoExactNameAreRefused) {
  const std::string refused[] = {
      "x\xFE",  // an invalid byte: never "x" plus something else
      "x\xFF",
      "a\xC3",           // cut off
      "\xED\xA0\x80",    // a surrogate encoded as if it were a character
      "a" + Escape(""),  // a zero byte without its escape
      "a" + Escape("12"),
      "a" + Escape("12G4"),
      Escape("0000"),  // no name holds U+0000
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(NarrowToWideName(text), std::nullopt) << testing::PrintToString(text);
  }
  EXPECT_EQ(NarrowToWideExact("x\xFE"), std::nullopt);
  EXPECT_EQ(NarrowToWideExact("a" + Escape("0062")), std::nullopt);
  EXPECT_EQ(NarrowToWideExact("/tmp/caf\xC3\xA9"), u"/tmp/caf\u00E9");
}

TEST_F(DoubleByteText, NamesOutsideTheEncodingAreEscapedAndReadBack) {
  ExpectEveryNameRoundTrips();
  EXPECT_EQ(WideToNarrowName(u"\u4E2Da"),
            "\xD6\xD0"
            "a");
  EXPECT_EQ(WideToNarrowName(u"\u1EA1"), Escape("1EA1"));
  EXPECT_EQ(WideToNarrowName(u"\U0001F600"), Escape("D83D") + Escape("DE00"));
  // A byte GBK does not know is no name, and never the name of a neighbour.
  EXPECT_EQ(NarrowToWideName("a\xFF"), std::nullopt);
}
