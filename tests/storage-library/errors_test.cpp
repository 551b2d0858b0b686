/*
 * Pins down the library's error and text helpers: how a status code becomes an exception with a
 * message, which element names are accepted, how inserts are filled and how a character is found
 * in a path. The expected texts are exact, so a change of wording fails here. Results that depend
 * on how bytes form characters are checked under a locale set for that test. The last group
 * follows the start and stop of the COM run time through its per-thread start count.
 */
#include "storage-library/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../platform/scoped_locale.h"
#include "platform/com.h"
#include "platform/com_testing.h"
#include "raised.h"

namespace {

using stgtest::Raised;

// A code without a system text, as the SystemMessage test below confirms. The hex literal is
// unsigned, hence the cast to the signed HRESULT.
constexpr HRESULT kNoText = static_cast<HRESULT>(0x80031234u);

}  // namespace

TEST(StatusChecks, ZeroPasses) {
  EXPECT_NO_THROW(StgCheck(S_OK, "abc"));
  EXPECT_NO_THROW(StgCheckCode(S_OK));
}

// Every code but 0 is a failure, S_FALSE too; the name goes in quotes where the text has
// its insert, and the unformatted check leaves the insert standing.
TEST(StatusChecks, MessageShapes) {
  // Both checks meet the same codes. They differ where the text has an insert, and for a code
  // without text: the named check then ends in "Exception", the word FormatStrPos gives for an
  // empty format, while the plain one stops after the prefix.
  const struct {
    HRESULT code;
    const char* check;       // StgCheck with the name abc
    const char* check_code;  // StgCheckCode
  } cases[] = {
      {STG_E_FILENOTFOUND, "STG: \"abc\" could not be found", "STG: %1 could not be found"},
      {STG_E_FILEALREADYEXISTS, "STG: \"abc\" already exists", "STG: %1 already exists"},
      {STG_E_DOCFILECORRUPT, "STG: The compound file is damaged",
       "STG: The compound file is damaged"},
      {STG_E_INUSE, "STG: The element is in use", "STG: The element is in use"},  // no full stop
      {S_FALSE, "STG: The operation did not give the expected result",
       "STG: The operation did not give the expected result"},
      {kNoText, "STG: Exception", "STG: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c.code));
    const EVNStgException named = Raised([&] { StgCheck(c.code, "abc"); });
    EXPECT_EQ(named.Message(), c.check);
    EXPECT_EQ(named.ErrorCode, c.code);
    const EVNStgException plain = Raised([&] { StgCheckCode(c.code); });
    EXPECT_EQ(plain.Message(), c.check_code);
    EXPECT_EQ(plain.ErrorCode, c.code);
  }
}

TEST(StatusChecks, NameIsInsertedVerbatim) {
  // A name that looks like an insert or an escape must come out as it went in.
  EXPECT_EQ(Raised([] { StgCheck(STG_E_INVALIDNAME, "50%% %1 %2"); }).Message(),
            "STG: \"50%% %1 %2\" is not a valid name");
  // An empty name keeps its quotes, so the message still shows where a name belongs.
  EXPECT_EQ(Raised([] { StgCheck(STG_E_FILENOTFOUND, ""); }).Message(),
            "STG: \"\" could not be found");
}

TEST(StatusChecks, RaiseStgErrorCarriesMessageAndCode) {
  // The text is taken as given: the caller supplies the "STG: " prefix and none is added.
  const EVNStgException e = Raised([] { RaiseStgError("STG: boom", STG_E_READFAULT); });
  EXPECT_STREQ(e.what(), "STG: boom");
  EXPECT_EQ(e.ErrorCode, STG_E_READFAULT);
}

TEST(SystemMessage, TrimsLineBreakAndFullStop) {
  EXPECT_EQ(SystemMessage(STG_E_DOCFILECORRUPT), "The compound file is damaged");
  // The insert is left in place for the caller to fill; a code without text gives an empty string
  // instead of raising.
  EXPECT_EQ(SystemMessage(STG_E_FILENOTFOUND), "%1 could not be found");
  EXPECT_EQ(SystemMessage(kNoText), "");
}

TEST(CheckElementName, ThirtyOneCodeUnitsAtMostWhateverTheBytes) {
  ScopedLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // One character each, of 2, 3 and 4 bytes in UTF-8. The first two take one UTF-16 code unit, the
  // last takes a surrogate pair.
  const std::string alpha = "\xCE\xB1", han = "\xE4\xB8\xAD", grin = "\xF0\x9F\x98\x80";
  // The limit counts UTF-16 code units, neither bytes nor characters: 29 letters plus the pair
  // make 31 and pass, while 30 plus the pair make 32 and fail though they are 31 characters.
  const struct {
    std::string name;
    bool passes;
  } cases[] = {
      {"", true},
      {std::string(31, 'a'), true},
      {times(alpha, 31), true},  // 62 bytes
      {times(han, 31), true},    // 93 bytes
      {std::string(29, 'a') + grin, true},
      {std::string(32, 'a'), false},
      {times(alpha, 32), false},
      {std::string(30, 'a') + grin, false},  // 32 code units
      {std::string(200, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    if (c.passes) {
      EXPECT_NO_THROW(CheckElementName(c.name));
      continue;
    }
    const EVNStgException e = Raised([&] { CheckElementName(c.name); });
    EXPECT_EQ(e.Message(), "STG: Name greater than 31 characters - \"" + c.name + "\"");
    // The length is refused with code 0, unlike the other refusals, which carry STG_E_INVALIDNAME;
    // callers cannot tell this case by that code.
    EXPECT_EQ(e.ErrorCode, 0);
  }
  {
    ScopedLocale gbk(kDoubleByteLocale);
    if (gbk.ok()) {
      // 62 bytes in this locale decode to 31 code units. Where the locale is not installed this
      // part is passed over.
      EXPECT_EQ(CheckElementName(times("\xD6\xD0", 31)), std::u16string(31, u'\u4E2D'));
    }
  }
}

TEST(CheckElementName, RefusesWhatIsNoExactNameAndNewNamesWithReservedCharacters) {
  ScopedLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  // The byte FE never occurs in UTF-8, so the name has no exact decoding and is refused even for
  // an existing element.
  EVNStgException e = Raised([] { CheckElementName("x\xFE"); });
  EXPECT_EQ(e.Message(), "STG: \"x\xFE\" is not a valid name");
  EXPECT_EQ(e.ErrorCode, STG_E_INVALIDNAME);
  // The last name is the listed form of a\b: a zero byte and four hex digits stand for the
  // backslash. Its length, 7, is given because the zero would end a C string, and the literal is
  // split so that the digits do not join the octal escape. The message names the real character,
  // '\', but quotes the name still escaped.
  const struct {
    std::string name;
    char shown;
  } reserved[] = {{"a:b", ':'},
                  {"a!b", '!'},
                  {"a/b", '/'},
                  {std::string("a\0"
                               "005Cb",
                               7),
                   '\\'}};
  for (const auto& r : reserved) {
    EXPECT_NO_THROW(CheckElementName(r.name)) << "existing names are addressed";
    e = Raised([&] { CheckNewElementName(r.name); });
    EXPECT_EQ(e.Message(), std::string("STG: Character '") + r.shown +
                               "' not allowed in a new name - \"" + r.name + "\"");
    EXPECT_EQ(e.ErrorCode, STG_E_INVALIDNAME);
  }
  // A control character is allowed in a new name, and the result is the decoded UTF-16 name.
  EXPECT_EQ(CheckNewElementName("\x05SummaryInformation"), u"\u0005SummaryInformation");
}

TEST(FormatStrPos, FiftyStringsAtMost) {
  std::vector<std::string> strings;
  std::string format, expected;
  for (int k = 1; k <= 50; ++k) {
    strings.push_back("s" + std::to_string(k));
    format += "%" + std::to_string(k) + " ";
    expected += "s" + std::to_string(k) + " ";
  }
  EXPECT_EQ(FormatStrPos(format, strings), expected);

  // The format still has 50 inserts; the 51st string alone is enough to raise.
  strings.push_back("s51");
  try {
    FormatStrPos(format, strings);
    // The derived type is caught first, because a handler for the base would accept it too and
    // hide the difference.
    FAIL() << "nothing raised";
  } catch (const EVNStgException&) {
    FAIL() << "must be the base exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "FormatStrPos: Too many substitution strings");
  }
}

TEST(FormatStrPos, EmptyFormatGivesExceptionBeforeCounting) {
  // 60 strings exceed the limit, yet nothing is raised, since the empty format is answered first.
  EXPECT_EQ(FormatStrPos("", std::vector<std::string>(60, "x")), "Exception");
  EXPECT_EQ(FormatStrPos("", {}), "Exception");
}

TEST(FormatStrPos, InsertsBeyondTheStringsStayAndEmptyResultIsEmpty) {
  EXPECT_EQ(FormatStrPos("%1 and %2", {"one"}), "one and %2");
  EXPECT_EQ(FormatStrPos("plain", {}), "plain");
  // "Exception" stands for an empty format only; a format whose inserts leave nothing gives an
  // empty string.
  EXPECT_EQ(FormatStrPos("%1", {""}), "");
}

TEST(ScanForChar, FindsSeparators) {
  const std::string path = "a\\b\\c";
  // Positions count from 1, the start itself is included, and 0 means not found. In a\b\c the
  // separators are at 2 and 4, so a search from 2 gives 2 and one from 3 gives 4. A start beyond
  // the end gives 0.
  const struct {
    std::string text;
    int start;
    int expected;
  } cases[] = {
      {path, 1, 2}, {path, 2, 2},   {path, 3, 4}, {path, 5, 0},
      {path, 6, 0}, {path, 100, 0}, {"", 1, 0},   {"\\", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " from " << c.start);
    EXPECT_EQ(ScanForChar(c.text, c.start, '\\'), c.expected);
  }
}

TEST(ScanForChar, SkipsTheTrailByteOfADoubleByteCharacter) {
  ScopedLocale locale(kDoubleByteLocale);
  if (!locale.ok())
    GTEST_SKIP() << kDoubleByteLocale << " is not installed here (./dev test generates it)";
  // 81 5C is one character whose second byte is a backslash.
  const std::string text =
      "\x81\x5C"
      "a\\b";
  // The bytes are 81 5C, a, \, b: the 5C at 2 is passed over as a trail byte, and the real
  // separator is at 4.
  EXPECT_EQ(ScanForChar(text, 1, '\\'), 4);
  EXPECT_EQ(ScanForChar(text, 1, '\x81'), 0) << "a lead byte is never compared";
  // A lead byte in the last place: the search ends there without reading on.
  const std::string cut = "ab\x81";
  EXPECT_EQ(ScanForChar(cut, 1, '\\'), 0);
  EXPECT_EQ(ScanForChar(std::string(cut.data(), 3), 3, '\x81'), 0);
}

TEST(ScanForChar, PlainByteSearchUnderUtf8) {
  ScopedLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  // No byte pairs are skipped here, so the same 81 5C now matches at 2. The result is a byte
  // position: three bytes of one character put the next backslash at 4, not 2.
  EXPECT_EQ(ScanForChar("\x81\x5C", 1, '\\'), 2);
  EXPECT_EQ(ScanForChar("\xE4\xB8\xAD\\x", 1, '\\'), 4);
}

// The run time's start count is per thread, so each case runs on a thread of its own.
TEST(LibraryStartup, StartsAndStopsTheRunTimeOnce) {
  std::thread([] {
    StgLibraryStartup();
    EXPECT_TRUE(ComInitialized());
    EXPECT_EQ(CoInitializeCountForTesting(), 1);
    StgLibraryShutdown();
    EXPECT_EQ(CoInitializeCountForTesting(), 0);
    StgLibraryShutdown();  // a second stop must not undo anything
    EXPECT_EQ(CoInitializeCountForTesting(), 0);
  }).join();
}

TEST(LibraryStartup, RunTimeAlreadyStartedStillCountsAsOurs) {
  std::thread([] {
    // This start belongs to the test, which undoes it at the end; the library may take back only
    // the one it added, from 2 to 1.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    StgLibraryStartup();  // gets S_FALSE
    EXPECT_TRUE(ComInitialized());
    EXPECT_EQ(CoInitializeCountForTesting(), 2);
    StgLibraryShutdown();
    EXPECT_EQ(CoInitializeCountForTesting(), 1) << "the other start is left alone";
    CoUninitialize();
  }).join();
}

TEST(LibraryStartup, FailedStartIsSilentAndStopsNothing) {
  // The value 2 is not negative, so the SUCCEEDED macro would accept it; it must still count as a
  // failed start.
  for (HRESULT failure : {E_OUTOFMEMORY, static_cast<HRESULT>(2)}) {
    SCOPED_TRACE(failure);
    std::thread([failure] {
      // With the count at 1 beforehand, a shutdown that wrongly undid a start would show as 0
      // below.
      ASSERT_EQ(CoInitialize(nullptr), S_OK);  // someone else's start
      SetCoInitializeFailureForTesting(failure);
      EXPECT_NO_THROW(StgLibraryStartup());
      SetCoInitializeFailureForTesting(S_OK);
      // False although the thread's run time is running: the answer concerns the library's own
      // start.
      EXPECT_FALSE(ComInitialized());
      StgLibraryShutdown();
      EXPECT_EQ(CoInitializeCountForTesting(), 1);
      CoUninitialize();
    }).join();
  }
}

TEST(LibraryStartup, GuardObjectBracketsTheProgram) {
  std::thread([] {
    {
      // The inner block ends the guard's life, so the second count is read after its destructor
      // has run.
      StgLibrary library;
      EXPECT_EQ(CoInitializeCountForTesting(), 1);
    }
    EXPECT_EQ(CoInitializeCountForTesting(), 0);
  }).join();
}
