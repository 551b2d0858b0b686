/*
 * Fixes which primitive calls the TStream operations make and what they raise when a transfer
 * falls short. FakeStream supplies both the call log and the shortfall.
 */
#include "platform/tstream.h"

#include <gtest/gtest.h>

#include "fake_stream.h"

using Calls = std::vector<std::string>;

TEST(TStreamContract, PositionAndSizeUseOnlySeeks) {
  FakeStream s("0123456789");
  s.SetPosition(4);
  EXPECT_EQ(s.Position(), 4);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 4) << "Size must put the position back";
  // In order: one seek for SetPosition, one for Position, three for Size (note the place, go to
  // the end, return to 4), and one for the last Position.
  EXPECT_EQ(s.calls,
            (Calls{"Seek(4,0)", "Seek(0,1)", "Seek(0,1)", "Seek(0,2)", "Seek(4,0)", "Seek(0,1)"}));
}

TEST(TStreamContract, WriteBufferRaisesOnShortWrite) {
  FakeStream s;
  s.WriteBuffer("abc", 3);
  s.WriteBuffer(nullptr, 0);
  EXPECT_EQ(s.calls, (Calls{"Write(3)"})) << "a zero count calls nothing";

  s.write_limit = 2;
  try {
    s.WriteBuffer("def", 3);
    FAIL() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
  // The stream took "de" before the exception, and those two bytes are not rolled back.
  EXPECT_EQ(s.data(), "abcde");
}

TEST(TStreamContract, ReadBufferRaisesOnShortRead) {
  FakeStream s("abcdef");
  char buffer[8] = {};
  s.ReadBuffer(buffer, 4);
  s.ReadBuffer(buffer, 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(s.calls, (Calls{"Read(buf,4)"}));

  try {
    s.ReadBuffer(buffer, 3);  // only two bytes are left
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  EXPECT_EQ(s.calls.size(), 2u) << "one Read, no retry";
}
