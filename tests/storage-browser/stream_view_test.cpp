// The stream content view: the zero-byte test, the dump's line layout, its update bracket,
// and the pane adaptor that shows dumps and texts in the window's text pane.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <clocale>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "StreamView.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace {

using namespace std::string_literals;

// A stream over bytes in memory that records its reads and can fail on one of them.
class MemoryStream : public TStream {
 public:
  // A nonzero position starts the stream part-way in, as if a caller had already read or skipped
  // the bytes before it.
  explicit MemoryStream(std::string bytes, std::int32_t position = 0)
      : bytes_(std::move(bytes)), position_(position) {}

  // The call and the size asked for are recorded before the failure check, so a read that throws
  // still counts in both, while the position and the byte total stay as they were.
  std::int32_t Read(void* buffer, std::int32_t count) override {
    ++reads_;
    read_sizes_.push_back(count);
    // The count is raised first, so reads are numbered from 1 and the default of 0 in
    // fail_on_read_ matches none of them.
    if (reads_ == fail_on_read_) throw std::runtime_error("read failed");
    const std::int32_t left = static_cast<std::int32_t>(bytes_.size()) - position_;
    // Seek does not check its range, so the position may lie past the end and make `left`
    // negative; the outer max turns that into a read of 0 bytes.
    const std::int32_t n = std::max(0, std::min(count, left));
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    bytes_read_ += n;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override {
    const std::int32_t base = origin == 0   ? 0
                              : origin == 1 ? position_
                                            : static_cast<std::int32_t>(bytes_.size());
    position_ = base + offset;
    return position_;
  }

  std::int32_t position() const { return position_; }
  int reads() const { return reads_; }
  std::int64_t bytes_read() const { return bytes_read_; }
  const std::vector<std::int32_t>& read_sizes() const { return read_sizes_; }
  void FailOnRead(int n) { fail_on_read_ = n; }

 private:
  std::string bytes_;
  std::int32_t position_;
  int reads_ = 0;
  int fail_on_read_ = 0;
  // Adds up the bytes delivered across all reads and is not reset by Seek, so reading a stretch
  // twice would show here even when the position ends up right.
  std::int64_t bytes_read_ = 0;
  std::vector<std::int32_t> read_sizes_;
};

// A line list that logs its update bracket and the lines added, in order.
class LoggingLines : public TStringList {
 public:
  std::vector<std::string> log;
  // Logs first and then stores through the base class, so the list still holds its lines for
  // comparison.
  void Add(const std::string& line) override {
    log.push_back("add");
    TStringList::Add(line);
  }

 protected:
  // Expected to run for the outermost bracket alone: the nesting test below finds no second
  // "begin" and no early "end" in the log.
  void SetUpdateState(bool updating) override { log.push_back(updating ? "begin" : "end"); }
};

// Takes the length from the list, so zero bytes are kept; building a string from a plain literal
// would stop at the first zero.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// Builds head, then `line` repeated `repeat` times, then tail, which keeps the expectations of
// nearly a hundred lines short.
std::vector<std::string> Lines(std::initializer_list<std::string> head,
                               const std::string& line = {}, int repeat = 0,
                               std::initializer_list<std::string> tail = {}) {
  std::vector<std::string> lines(head);
  lines.insert(lines.end(), static_cast<size_t>(repeat), line);
  lines.insert(lines.end(), tail);
  return lines;
}

// The line for a read that returned nothing. Its bar stands after 18 spaces, one column further
// right than on lines with data, where digits and padding take 17: "00" and 15 spaces, or "0D 0A"
// and 12.
const std::string kEmptyLine = std::string(18, ' ') + "|\r";

struct DumpCase {
  const char* name;
  std::string bytes;
  std::int32_t position;
  // The highest number of data lines; the size header and the closing "..." do not count towards
  // it.
  int limit;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload through the argument's type and prints the case's name instead of
// its raw bytes.
void PrintTo(const DumpCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<DumpCase> DumpCases() {
  // 594 is 99 lines of 6 bytes, so this text just fills a limit of 99: 98 full lines and a last
  // one that ends in the zero. One more byte must bring out "...".
  const std::string a594 = std::string(593, 'A') + '\0';
  const std::string full = "41 41 41 41 41 41|AAAAAA\r";
  // A line shorter than 6 bytes ends the dump, so 12 bytes give two full lines and then the empty
  // one, unless the limit stops it first, as with 594 bytes. "..." appears when bytes remain: 21
  // bytes at limit 2 show 12 and leave 9. Literals with a zero inside need the s suffix, and
  // "\x01" is split from "ef" because a hex escape would swallow those letters.
  return {
      {"worked_example",
       Bytes({0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0x0D, 0x0A}),
       0,
       99,
       {"Stream Size = 8", "48 65 6C 6C 6F 00|Hello\x01\r",
        "0D 0A" + std::string(12, ' ') + "|\x01\x01\r"}},
      {"empty", "", 0, 99, {"Stream Size = 0", kEmptyLine}},
      {"single_zero", "\0"s, 0, 99, {"Stream Size = 1", "00" + std::string(15, ' ') + "|\x01\r"}},
      {"twelve_bytes_end_on_a_line_boundary",
       "abc\0ef123456"s,
       0,
       99,
       {"Stream Size = 12",
        "61 62 63 00 65 66|abc\x01"
        "ef\r",
        "31 32 33 34 35 36|123456\r", kEmptyLine}},
      {"control_and_high_bytes",
       Bytes({0x09, 0x0D, 0x0A, 0x1F, 0x20, 0x7F, 0x80, 0xE9, 0xFF}),
       0,
       99,
       {"Stream Size = 9", "09 0D 0A 1F 20 7F|\x01\x01\x01\x01 \x7F\r",
        "80 E9 FF" + std::string(9, ' ') + "|\x80\xE9\xFF\r"}},
      {"exactly_594_bytes", a594, 0, 99,
       Lines({"Stream Size = 594"}, full, 98, {"41 41 41 41 41 00|AAAAA\x01\r"})},
      {"595_bytes_leave_one_over", a594 + "B", 0, 99,
       Lines({"Stream Size = 595"}, full, 98, {"41 41 41 41 41 00|AAAAA\x01\r", "..."})},
      {"limit_zero_with_bytes_left", "abc\0"s, 0, 0, {"Stream Size = 4", "..."}},
      {"limit_zero_on_empty_stream", "", 0, 0, {"Stream Size = 0"}},
      {"negative_limit", "abc\0"s, 0, -5, {"Stream Size = 4", "..."}},
      {"from_the_position_the_size_stays_whole",
       "skip\0+ABCDEF"s,
       6,
       1,
       {"Stream Size = 12", "41 42 43 44 45 46|ABCDEF\r"}},
      {"limit_reached_mid_stream",
       "\0"s + std::string(20, 'x'),
       0,
       2,
       {"Stream Size = 21", "00 78 78 78 78 78|\x01xxxxx\r", "78 78 78 78 78 78|xxxxxx\r", "..."}},
  };
}

class HexDumpTest : public testing::TestWithParam<DumpCase> {};

TEST_P(HexDumpTest, LinesAreLaidOutExactly) {
  const DumpCase& c = GetParam();
  MemoryStream stream(c.bytes, c.position);
  TStringList lines;
  HexDumpStream(stream, lines, c.limit);
  EXPECT_EQ(lines.Lines(), c.expected);
  // One read of 6 bytes per data line, never more.
  const int data_lines =
      static_cast<int>(std::count_if(c.expected.begin(), c.expected.end(),
                                     [](const std::string& l) { return l.ends_with('\r'); }));
  // Data lines are the ones ending in a carriage return. With limit 0 and bytes left the expected
  // count is 0, so whether "..." is due has to be found out without reading.
  EXPECT_EQ(stream.reads(), data_lines);
  for (std::int32_t size : stream.read_sizes()) EXPECT_EQ(size, 6);
}

// These names become part of the test names, where GoogleTest takes just letters, digits and
// underscores, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Layout, HexDumpTest, testing::ValuesIn(DumpCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The update bracket encloses the whole dump and is closed on every path, also when a read
// throws part-way; the lines added before the failure stay.
TEST(HexDumpBracket, ClosedOnEveryPath) {
  struct Case {
    int fail_on_read;
    std::vector<std::string> log;
  };
  // 13 bytes make lines of 6, 6 and 1, so with the header a full run adds four. Failing on read 1
  // leaves the header alone; failing on read 3 leaves the header and two lines.
  const std::vector<Case> cases = {
      {0, {"begin", "add", "add", "add", "add", "end"}},
      {1, {"begin", "add", "end"}},
      {3, {"begin", "add", "add", "add", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_on_read);
    MemoryStream stream(std::string(13, '\0'));
    stream.FailOnRead(c.fail_on_read);
    LoggingLines lines;
    if (c.fail_on_read > 0) {
      EXPECT_THROW(HexDumpStream(stream, lines, 99), std::runtime_error);
    } else {
      HexDumpStream(stream, lines, 99);
    }
    EXPECT_EQ(lines.log, c.log);
    EXPECT_EQ(lines.UpdateCount(), 0);
  }
}

TEST(HexDumpBracket, NestsInsideACallersBracket) {
  MemoryStream stream("ab\0"s);
  stream.FailOnRead(1);
  LoggingLines lines;
  lines.BeginUpdate();
  EXPECT_THROW(HexDumpStream(stream, lines, 99), std::runtime_error);
  // The dump gives back its own level while the exception passes and leaves the caller's open, so
  // "end" is not logged until the EndUpdate below.
  EXPECT_EQ(lines.UpdateCount(), 1);
  EXPECT_EQ(lines.log, (std::vector<std::string>{"begin", "add"}));
  lines.EndUpdate();
  EXPECT_EQ(lines.log.back(), "end");
}

struct BinaryCase {
  const char* name;
  std::string bytes;
  std::int32_t position;
  bool binary;
};

TEST(IsBinaryStream, FindsAZeroAnywhereFromThePositionAndRestoresIt) {
  // `at` must be less than `size`, since the zero replaces a character instead of being appended.
  auto with_zero_at = [](size_t size, size_t at) {
    std::string s(size, 'x');
    s[at] = '\0';
    return s;
  };
  // Offsets 4095 and 4096 lie on either side of the first block's end, where an off-by-one in the
  // scan would show. The case starting at 11 has its zero at 10, which must not count.
  const std::vector<BinaryCase> cases = {
      {"empty", "", 0, false},
      {"text", "plain text\r\nsecond line", 0, false},
      {"single zero", "\0"s, 0, true},
      {"zero at 5000 of 6000", with_zero_at(6000, 5000), 0, true},
      {"zero at 5000 of 6000, from 100", with_zero_at(6000, 5000), 100, true},
      {"zero last of the first block", with_zero_at(8192, 4095), 0, true},
      {"zero first of the second block", with_zero_at(8192, 4096), 0, true},
      {"exactly one block without zero", std::string(4096, 'x'), 0, false},
      {"zero before the position only", with_zero_at(6000, 10), 11, false},
      {"high bytes are not zero", Bytes({0x80, 0xFF, 0x01, 0x7F}), 0, false},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.bytes, c.position);
    EXPECT_EQ(IsBinaryStream(stream), c.binary);
    EXPECT_EQ(stream.position(), c.position);
    // Read to the end once, in blocks of 4096, even after a zero was found; a full last block
    // costs one more read that returns nothing.
    EXPECT_EQ(stream.bytes_read(), static_cast<std::int64_t>(c.bytes.size()) - c.position);
    const auto left = c.bytes.size() - static_cast<size_t>(c.position);
    // For example, 6000 bytes take 2 reads, 8192 take 3 and an empty stream takes 1.
    EXPECT_EQ(stream.reads(), static_cast<int>(left / 4096 + 1));
    for (std::int32_t size : stream.read_sizes()) EXPECT_EQ(size, 4096);
  }
}

// The pane: the window's text pane shown through the adaptor.
class MemoLinesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(qApp, nullptr) << "the runner must create a QApplication"; }

  // Splitting an empty text gives one empty string, not an empty list, so tests for an empty pane
  // look at toPlainText() instead.
  QStringList Shown() { return memo.toPlainText().split(u'\n'); }

  // Declared before the adaptor, which holds its address: members are destroyed in reverse order,
  // so the widget outlives the adaptor.
  TTextPane memo;
  TMemoLines pane{&memo};
};

TEST_F(MemoLinesTest, DumpShowsHighBytesAsThemselvesWithAlignedColumns) {
  // The single zero among these 9 bytes is what makes ShowStreamContents choose the dump over
  // text.
  MemoryStream stream(Bytes({0x48, 0x69, 0x00, 0xE9, 0xFF, 0x0D, 0x80, 0xAD, 0x21}));
  ShowStreamContents(stream, pane);

  // The adaptor keeps the bytes it was given ...
  ASSERT_EQ(pane.Count(), 3);
  EXPECT_EQ(pane.Get(1), "48 69 00 E9 FF 0D|Hi\x01\xE9\xFF\x01\r");
  EXPECT_EQ(pane.Get(2), "80 AD 21" + std::string(9, ' ') + "|\x80\xAD!\r");
  // ... and shows one block per line: Latin-1 for the high bytes, a square for control
  // characters, a soft hyphen that takes room, no break for the carriage return that ends a
  // line.
  EXPECT_EQ(Shown(),
            (QStringList{"Stream Size = 9", u"48 69 00 E9 FF 0D|Hi\u25AB\u00E9\u00FF\u25AB"_qs,
                         u"80 AD 21         |\u25AB\u2010!"_qs}));
  // The header is skipped because it has no bar.
  for (const QString& line : Shown().mid(1)) EXPECT_EQ(line.indexOf(u'|'), 17);
}

TEST_F(MemoLinesTest, TextStreamEndsLinesAtCrLfAndCrlfAndReplacesInvalidBytes) {
  // Text is decoded from the locale's encoding; make it UTF-8 whatever the runner has.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  // A failed setlocale leaves the locale as it was, so skipping here needs no restoring.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // The destructor puts the locale back also when a failed ASSERT returns early, so later tests do
  // not inherit UTF-8.
  struct Restore {
    std::string locale;
    ~Restore() { std::setlocale(LC_CTYPE, locale.c_str()); }
  } restore{saved};

  // Valid UTF-8, a lone Latin-1 byte that is invalid there, and a sequence cut at the end.
  MemoryStream stream("one\r\ntwo\rthree\ncaf\xC3\xA9 caf\xE9\ttab\nend\xE2\x82"s, 0);
  ShowStreamContents(stream, pane);

  ASSERT_EQ(pane.Count(), 5);
  // Get returns the stream's own bytes, the invalid one included; the replacement character
  // appears just in what the widget shows.
  EXPECT_EQ(pane.Get(3), "caf\xC3\xA9 caf\xE9\ttab");
  EXPECT_EQ(pane.Get(4), "end\xE2\x82");
  const QStringList shown = Shown();
  ASSERT_EQ(shown.size(), 5);
  EXPECT_EQ(shown.mid(0, 3), (QStringList{"one", "two", "three"}));
  EXPECT_EQ(shown[3], u"caf\u00E9 caf\uFFFD\ttab"_qs);
  // Checks the beginning alone, leaving open how many replacement characters the cut sequence
  // yields.
  EXPECT_TRUE(shown[4].startsWith(u"end\uFFFD"_qs)) << shown[4].toStdString();
}

TEST_F(MemoLinesTest, TextIsReadFromThePositionAndAnEmptyStreamShowsNothing) {
  // "skipped|" is 8 characters long, so reading starts at the "k" of "kept".
  MemoryStream stream("skipped|kept\nline"s, 8);
  ShowStreamContents(stream, pane);
  EXPECT_EQ(Shown(), (QStringList{"kept", "line"}));

  MemoryStream empty("");
  // Removes the two lines from the first half, so the count below shows that an empty stream adds
  // nothing, not even the size header of a dump.
  pane.Clear();
  ShowStreamContents(empty, pane);
  EXPECT_EQ(pane.Count(), 0);
  EXPECT_TRUE(memo.toPlainText().isEmpty());
}

TEST_F(MemoLinesTest, ClearAndChangesMadeOnTheWidgetAreFollowed) {
  pane.Add("first");
  pane.Add("second");
  EXPECT_EQ(Shown(), (QStringList{"first", "second"}));
  pane.Clear();
  EXPECT_EQ(pane.Count(), 0);
  EXPECT_TRUE(memo.toPlainText().isEmpty());

  pane.Add("again");
  memo.Clear();  // the window empties the pane itself when the root closes
  EXPECT_EQ(pane.Count(), 0);
  // Text set directly on the widget must be seen through the adaptor too, and the next Add goes
  // after it; a line count kept separately in the adaptor would be out of date here.
  memo.setPlainText("a\nb");
  ASSERT_EQ(pane.Count(), 2);
  EXPECT_EQ(pane.Get(1), "b");
  pane.Add("c");
  EXPECT_EQ(Shown(), (QStringList{"a", "b", "c"}));
}

TEST_F(MemoLinesTest, BracketSuspendsRepaintingUntilTheLastCloses) {
  pane.BeginUpdate();
  pane.BeginUpdate();
  EXPECT_FALSE(memo.updatesEnabled());
  pane.EndUpdate();
  EXPECT_FALSE(memo.updatesEnabled());
  pane.EndUpdate();
  EXPECT_TRUE(memo.updatesEnabled());

  MemoryStream failing("ab\0cdefgh"s);
  // The first read delivers 6 of the 9 bytes and the second throws, so the header and one line
  // remain and repainting must be on again.
  failing.FailOnRead(2);
  EXPECT_THROW(HexDumpStream(failing, pane, 99), std::runtime_error);
  EXPECT_TRUE(memo.updatesEnabled());
  EXPECT_EQ(Shown(), (QStringList{"Stream Size = 9", u"61 62 00 63 64 65|ab\u25ABcde"_qs}));
}

}  // namespace
