// The stream class under the TStream contract.
#include <climits>
#include <string>

#include "library_test_support.h"
#include "platform/tstrings.h"

namespace stgtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StreamTest : public RootFileTest {
 protected:
  StreamTest() : RootFileTest("stream.cfb") {}
  // root { A { B { S = "0123456789" } }, Empty = "" }; stream_ is A\\B\\S.
  void Populate(TVNStgStorage& root) override {
    auto a = root.CreateStorage("A", false);
    auto b = a->CreateStorage("B", false);
    PutStream(*b, "S", "0123456789");
    root.CreateStream("Empty", false).reset();
    // The stream keeps its own chain of storages, so it stays usable when a and b are destroyed at
    // the end of this method.
    stream_ = root.OpenStream("A\\B\\S");
  }
  void TearDown() override {
    // Must come before the base TearDown: the member itself is destroyed later than that, and its
    // open handles would still count as live.
    stream_.reset();
    RootFileTest::TearDown();
  }

  std::unique_ptr<TVNStgStream> stream_;
};

TEST_F(StreamTest, ReadGivesWhatIsThereAndStopsAtTheEnd) {
  char buffer[4096];
  const int reads = Calls("Read");
  EXPECT_EQ(stream_->Read(nullptr, 5), 0);
  EXPECT_EQ(stream_->Read(buffer, -1), 0);
  EXPECT_EQ(Calls("Read"), reads) << "nothing to read into: the service is not asked";
  EXPECT_EQ(stream_->Position(), 0);

  EXPECT_EQ(stream_->Read(buffer, 0), 0);
  // A count of zero with a valid buffer does reach the service, unlike the null buffer and the
  // negative count above.
  EXPECT_EQ(Calls("Read"), reads + 1);

  // Asking for 4096 bytes gives the 10 that exist; a short read is no error, and the next one
  // returns 0.
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(stream_->Position(), 10);
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer), 0);
}

TEST_F(StreamTest, SeekMovesFromEachOrigin) {
  struct Case {
    std::int32_t start, offset;
    std::uint16_t origin;
    std::int32_t expected;
  };
  // Origin 0 counts from the start, 1 from the current position, 2 from the end. So from 5 by -3
  // with origin 1 gives 2, and by -1 with origin 2 gives 10 - 1 = 9. Position 20 lies past the end
  // of the 10 bytes and is still accepted.
  for (const Case& c : {Case{0, 0, 2, 10}, Case{0, -1, 2, 9}, Case{5, -3, 1, 2}, Case{7, 4, 0, 4},
                        Case{3, 0, 1, 3}, Case{0, 20, 0, 20}}) {
    stream_->SetPosition(c.start);
    EXPECT_EQ(stream_->Seek(c.offset, c.origin), c.expected)
        << "from " << c.start << " by " << c.offset << " origin " << c.origin;
  }
}

TEST_F(StreamTest, SizeKeepsThePosition) {
  stream_->SetPosition(3);
  const int seeks = Calls("Seek");
  EXPECT_EQ(stream_->Size(), 10);
  // Checked before Position() is called, so that call cannot add to the count.
  EXPECT_EQ(Calls("Seek"), seeks + 3);
  EXPECT_EQ(stream_->Position(), 3);
}

TEST_F(StreamTest, RefusedSeekRaisesAndLeavesTheStreamUsable) {
  stream_->SetPosition(4);
  EVNStgException e = Raised([&] { stream_->Seek(-5, 0); });
  EXPECT_NE(e.ErrorCode, 0);
  EXPECT_EQ(e.Message().rfind("STG: ", 0), 0u);

  const int seeks = Calls("Seek");
  // 3 is none of the three origins. The library turns it down itself, with the service's own code
  // for it, and the count of Seek calls does not move.
  e = Raised([&] { stream_->Seek(0, 3); });
  EXPECT_EQ(e.ErrorCode, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(Calls("Seek"), seeks);

  char c = 0;
  stream_->SetPosition(4);
  EXPECT_EQ(stream_->Read(&c, 1), 1);
  EXPECT_EQ(c, '4');
}

TEST_F(StreamTest, PositionBeyondThirtyOneBitsIsAnErrorNotAWrappedValue) {
  // 2^31 - 1 is the largest position a 32-bit result can carry, so this still succeeds; one step
  // further gives 2147483648, which must raise.
  EXPECT_EQ(stream_->Seek(INT_MAX, 0), INT_MAX);
  try {
    stream_->Seek(1, 1);
    FAIL() << "a position of 2^31 cannot be returned";
  } catch (const EVNStgException&) {
    FAIL() << "the service did not fail: this is no EVNStgException";
  } catch (const EStreamPositionRange& e) {
    EXPECT_THAT(e.what(), HasSubstr("2147483648"));
  }
  // Wherever the refused step left the position, adding 2^31 - 1 again lands beyond the limit. An
  // absolute seek to 0 then brings the stream back into range.
  EXPECT_THROW(stream_->Seek(INT_MAX, 1), EStreamPositionRange);
  EXPECT_EQ(stream_->Seek(0, 0), 0);
}

TEST_F(StreamTest, ServiceFailuresRaiseWithTheStatus) {
  log().fail = [](const std::string& call, const std::string&) {
    return call == "Read" || call == "Write" ? STG_E_READFAULT : S_OK;
  };
  char buffer[4];
  EXPECT_EQ(Raised([&] { stream_->Read(buffer, 4); }).ErrorCode, STG_E_READFAULT);
  EXPECT_EQ(Raised([&] { stream_->Write("x", 1); }).ErrorCode, STG_E_READFAULT);
  log().fail = nullptr;
  EXPECT_EQ(stream_->Read(buffer, 4), 4);
}

TEST_F(StreamTest, WritesGrowTheStreamAndReachTheFile) {
  auto stream = root_->CreateStream("W", false);
  EXPECT_EQ(stream->Write(nullptr, 3), 0);
  EXPECT_EQ(stream->Write("abc", -2), 0);
  const int writes = Calls("Write");
  // Writing zero bytes succeeds without a service call.
  stream->WriteBuffer("", 0);
  EXPECT_EQ(Calls("Write"), writes);
  stream->WriteBuffer("hello", 5);
  stream->SetPosition(1);
  // Overwrites in place: two bytes at position 1 turn "hello" into "hELlo", and the size stays 5.
  stream->WriteBuffer("EL", 2);
  EXPECT_EQ(stream->Size(), 5);
  // Streams are opened exclusively, so this one must be closed before GetStream opens it again.
  stream.reset();
  EXPECT_EQ(GetStream(*root_, "W"), "hELlo");
}

TEST_F(StreamTest, LoadingTextReadsTheRestInOneGo) {
  TStringList lines;
  auto empty = root_->OpenStream("Empty");
  const int reads = Calls("Read");
  lines.LoadFromStream(*empty);
  EXPECT_EQ(lines.Count(), 0);
  EXPECT_EQ(Calls("Read"), reads) << "an empty stream gives a null read, not a service call";

  auto text = root_->CreateStream("Text", false);
  const std::string body = "one\r\ntwo\nthree";
  text->WriteBuffer(body.data(), static_cast<std::int32_t>(body.size()));
  // Skips "one" and its two line-end bytes, 3 + 2 = 5. Loading starts at the current position, so
  // the list gets "two" and "three" and not the first line.
  text->SetPosition(5);
  const int before = Calls("Read");
  lines.LoadFromStream(*text);
  EXPECT_EQ(Calls("Read"), before + 1);
  EXPECT_THAT(lines.Lines(), ElementsAre("two", "three"));
}

TEST_F(StreamTest, StreamKeepsItsStoragesOpenAndReleasesItsHandleFirst) {
  root_.reset();
  EXPECT_EQ(log().live, 4);  // the stream and the storages B, A and the root
  char buffer[16];
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer), 10);
  log().releases.clear();
  stream_.reset();
  // The stream's handle goes first, then the storages from B up to the root, so no storage closes
  // while something inside it is open.
  EXPECT_THAT(log().releases, ElementsAre("stream A/B/S", "storage A/B", "storage A", "storage "));
}

}  // namespace
}  // namespace stgtest
