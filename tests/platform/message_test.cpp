/*
 * Checks FormatMessageA in its two uses here: looking up the text of a result code, and filling
 * the inserts of a given format. SystemText passes no arguments, so a %1 in the table's text comes
 * back as it stands. Fill passes the strings and takes a buffer the call allocates, which it must
 * release with LocalFree. The remaining tests call the function directly, because they check what
 * it leaves in the caller's buffer or pointer.
 */
#include "platform/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;
constexpr DWORD kFromString =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;

std::string SystemText(HRESULT code) {
  char buffer[256];
  // A return of 0 gives an empty string, since the length and not the terminator decides how much
  // of the buffer is used.
  const DWORD n = FormatMessageA(kFromSystem, nullptr, static_cast<DWORD>(code), 0, buffer,
                                 sizeof buffer, nullptr);
  return std::string(buffer, n);
}

// Formats with the strings as a null-ended argument array, as the library does.
std::string Fill(const char* format, const std::vector<const char*>& strings) {
  std::vector<DWORD_PTR> args;
  for (const char* s : strings) args.push_back(reinterpret_cast<DWORD_PTR>(s));
  // The array has no length of its own; this zero marks its end. With one string given, %2 meets
  // the end and is left standing.
  args.push_back(0);
  char* out = nullptr;
  const DWORD n =
      FormatMessageA(kFromString, format, 0, 0, reinterpret_cast<char*>(&out), 256, args.data());
  // An empty result leaves the pointer null, and building a std::string from null is undefined, so
  // that case is split off.
  std::string result = out != nullptr ? std::string(out) : std::string();
  // The returned count leaves out the terminator, as size() does.
  EXPECT_EQ(n, result.size());
  LocalFree(out);
  return result;
}

}  // namespace

// The name-bearing codes must carry the insert the library fills the quoted name into; the
// codes from reads, writes, seeks and listings have no name to give and must not show one.
TEST(SystemMessageTable, InsertOnlyWhereANameBelongs) {
  const struct {
    HRESULT code;
    bool has_insert;
  } cases[] = {
      {STG_E_FILENOTFOUND, true},
      {STG_E_PATHNOTFOUND, true},
      {STG_E_ACCESSDENIED, true},
      {STG_E_SHAREVIOLATION, true},
      {STG_E_FILEALREADYEXISTS, true},
      {STG_E_INVALIDHEADER, true},
      {STG_E_INVALIDNAME, true},
      {STG_E_INVALIDFUNCTION, false},
      {STG_E_TOOMANYOPENFILES, false},
      {STG_E_INSUFFICIENTMEMORY, false},
      {STG_E_INVALIDPOINTER, false},
      {STG_E_NOMOREFILES, false},
      {STG_E_DISKISWRITEPROTECTED, false},
      {STG_E_SEEKERROR, false},
      {STG_E_WRITEFAULT, false},
      {STG_E_READFAULT, false},
      {STG_E_LOCKVIOLATION, false},
      {STG_E_INVALIDPARAMETER, false},
      {STG_E_MEDIUMFULL, false},
      {STG_E_INVALIDFLAG, false},
      {STG_E_INUSE, false},
      {STG_E_REVERTED, false},
      {STG_E_DOCFILECORRUPT, false},
      {STG_E_DOCFILETOOLARGE, false},
      {E_NOTIMPL, false},
      {E_OUTOFMEMORY, false},
      {E_INVALIDARG, false},
      {S_OK, false},
      {S_FALSE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<DWORD>(c.code));
    const std::string text = SystemText(c.code);
    ASSERT_FALSE(text.empty());
    // Comparing with the flag catches both a missing insert and one that has no business there.
    EXPECT_EQ(text.find("%1") != std::string::npos, c.has_insert) << text;
    EXPECT_EQ(text.find("%2"), std::string::npos) << "only one name is ever given";
  }
}

TEST(FormatMessageFromSystem, LeavesInsertsAndKeepsLineBreak) {
  EXPECT_EQ(SystemText(STG_E_FILENOTFOUND), "%1 could not be found.\r\n");
}

TEST(FormatMessageFromSystem, UnknownCodeGivesZero) {
  // The buffer starts with text in it, so the empty string found afterwards shows that the failing
  // call wrote a terminator.
  char buffer[256] = "garbage";
  EXPECT_EQ(FormatMessageA(kFromSystem, nullptr, 0x80031234u, 0, buffer, sizeof buffer, nullptr),
            0u);
  EXPECT_STREQ(buffer, "");
}

TEST(FormatMessageFromSystem, TextMustFitWithItsTerminator) {
  const std::string text = SystemText(STG_E_FILENOTFOUND);
  // The text is 24 characters long, so 25 bytes are the smallest buffer that takes it. The second
  // call below keeps the 25 bytes but declares 24, which leaves the last one as a guard.
  std::vector<char> buffer(text.size() + 1, 'x');
  EXPECT_EQ(FormatMessageA(kFromSystem, nullptr, static_cast<DWORD>(STG_E_FILENOTFOUND), 0,
                           buffer.data(), static_cast<DWORD>(buffer.size()), nullptr),
            text.size());
  EXPECT_EQ(std::string(buffer.data()), text);

  // One byte short: nothing, and nothing written past the given size.
  buffer.assign(text.size() + 1, 'x');
  EXPECT_EQ(FormatMessageA(kFromSystem, nullptr, static_cast<DWORD>(STG_E_FILENOTFOUND), 0,
                           buffer.data(), static_cast<DWORD>(text.size()), nullptr),
            0u);
  EXPECT_EQ(buffer[text.size()], 'x');
}

// An insert number may have two digits: %12 takes the twelfth string, while the space in "%1 2"
// ends the number after one. A double percent sign is used up as a pair, so "%%1" gives a percent
// sign and a plain 1. A percent sign followed by neither a digit nor another one stays as it is.
TEST(FormatMessageFromString, FillsInserts) {
  const struct {
    const char* format;
    std::vector<const char*> strings;
    const char* expected;
  } cases[] = {
      {"%1 could not be found.\r\n", {"\"abc\""}, "\"abc\" could not be found.\r\n"},
      {"%2 then %1, %1 again", {"a", "b"}, "b then a, a again"},
      {"100%% of %1", {"x"}, "100% of x"},
      {"%%1 is literal", {"x"}, "%1 is literal"},
      {"%1 and %2", {"only"}, "only and %2"},  // beyond the given strings: left standing
      {"%3", {}, "%3"},
      {"%12|%1 2", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "L"}, "L|a 2"},
      {"%1", {"%2 %% %1"}, "%2 %% %1"},  // inserted text is not formatted again
      {"100% sure, %", {}, "100% sure, %"},
      {"%1", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Fill(c.format, c.strings), c.expected);
  }
}

TEST(FormatMessageFromString, EmptyResultAllocatesNothing) {
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(""), 0};
  // Starts as a non-null value that is never dereferenced, so the null seen below must have been
  // stored by the call.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(FormatMessageA(kFromString, "%1", 0, 0, reinterpret_cast<char*>(&out), 256, args), 0u);
  EXPECT_EQ(out, nullptr);
}
