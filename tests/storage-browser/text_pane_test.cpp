// The stream pane: how its text wraps into rows, that laying out a piece at a time gives the
// rows of one go, selecting and copying, and streams of megabytes shown without a wait.
#include <QClipboard>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <clocale>
#include <string>
#include <vector>

#include "PaneText.h"
#include "StreamView.h"
#include "TextPane.h"
#include "browser_test_support.h"

namespace {

using ::testing::ElementsAreArray;

// The rows of `text` at `columns`, as the pane shows them.
std::vector<std::string> Rows(const std::string& text, int columns) {
  TPaneText pane;
  pane.SetColumns(columns);
  pane.SetText(text);
  pane.Finish();
  std::vector<std::string> rows;
  for (int i = 0; i < pane.RowCount(); ++i) rows.push_back(pane.RowText(i).toStdString());
  return rows;
}

// Sets UTF-8 for the character type for one test, whatever the runner has.
class Utf8 {
 public:
  Utf8() : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  }
  ~Utf8() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

TEST(PaneLayout, WrapsAfterTheLastSpaceThatFitsOrInsideALongWord) {
  Utf8 utf8;
  if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
  };
  const std::string wide = "\xE4\xB8\xAD";  // one character, two cells
  const Case cases[] = {
      {"empty text: no row", "", {}},
      {"short", "abc", {"abc"}},
      {"exactly the width", "abcdefghij", {"abcdefghij"}},
      {"after spaces", "hello world again", {"hello ", "world ", "again"}},
      {"inside a word longer than the row",
       "abcdefghijklmnopqrstuvwxy",
       {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"spaces hang past the edge", "abcdefghij   k", {"abcdefghij   ", "k"}},
      {"a tab runs to the next eighth cell", "a\tb", {"a       b"}},
      {"a tab hangs past the edge", "abcdefghi\tx", {"abcdefghi       ", "x"}},
      {"wide characters take two cells",
       "ab" + wide + wide + wide + wide + wide,
       {"ab" + wide + wide + wide + wide, wide}},
      {"every line end, and empty lines",
       "one\r\ntwo\rthree\n\nfour\n",
       {"one", "two", "three", "", "four"}},
      {"control characters show as squares",
       "a\x01\x7F"
       "b",
       {"a\u25AB\u25AB"
        "b"}},
      {"invalid bytes each show as U+FFFD", "x\xE2\x82", {"x\uFFFD\uFFFD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Rows(c.text, 10), ElementsAreArray(c.rows));
  }
}

// Dump lines are Latin-1, their final carriage return unseen.
TEST(PaneLayout, AddedLinesShowByteForByte) {
  TPaneText pane;
  pane.SetColumns(10);
  pane.AddLine("41 E9|A\xE9\r");
  pane.AddLine(std::string(12, 'x'));
  ASSERT_EQ(pane.LineCount(), 2);
  EXPECT_EQ(pane.Line(0), "41 E9|A\xE9\r");
  ASSERT_EQ(pane.RowCount(), 3);
  EXPECT_EQ(pane.RowText(0), u"41 E9|A\u00E9"_qs);
  EXPECT_EQ(pane.ShownAll(), u"41 E9|A\u00E9\nxxxxxxxxxxxx"_qs);
}

// The pane lays a text out a piece at a time; wherever the pieces end (inside a character,
// a word, a line end), and when the width changes half-way, the rows are those of one go.
TEST(PaneLayout, PiecesLayOutAsOneGo) {
  Utf8 utf8;
  if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += std::string(static_cast<std::size_t>(i % 7), ' ') + "word" + std::to_string(i) +
            std::string(static_cast<std::size_t>(i * 3), 'l') + (i % 5 == 0 ? "\t" : " ") +
            "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87" + (i % 9 == 0 ? "\xFF" : "");
    text += i % 3 == 0 ? "\r\n" : (i % 3 == 1 ? "\n" : "\r");
    if (i % 11 == 0) text += "\n";
  }
  const auto rows = [](TPaneText& pane) {
    std::vector<std::string> out;
    for (int i = 0; i < pane.RowCount(); ++i) out.push_back(pane.RowText(i).toStdString());
    out.push_back("lines " + std::to_string(pane.LineCount()));
    return out;
  };
  for (const int columns : {1, 7, 23}) {
    TPaneText whole;
    whole.SetColumns(columns);
    whole.SetText(text);
    whole.Finish();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
      SCOPED_TRACE(std::to_string(columns) + " columns, pieces of " + std::to_string(piece));
      TPaneText pieces;
      pieces.SetColumns(columns == 23 ? 9 : columns);
      pieces.SetText(text);
      int steps = 0;
      while (!pieces.Advance(piece)) {
        if (++steps == 40) pieces.SetColumns(columns);  // the width changes half-way
        ASSERT_LT(steps, 100000);
      }
      pieces.SetColumns(columns);
      EXPECT_EQ(rows(pieces), rows(whole));
    }
  }
}

class TextPaneTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    pane_.resize(300, 200);
    pane_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane_));
  }
  // The middle of a cell of a row, in the viewport.
  QPoint At(int row, int cell) const {
    const QFontMetricsF metrics(pane_.font());
    return QPoint(2 + static_cast<int>((cell + 0.5) * metrics.horizontalAdvance('M')),
                  2 + row * metrics.lineSpacing() + metrics.lineSpacing() / 2);
  }
  QPoint Before(int row, int cell) const { return At(row, cell) - QPoint(3, 0); }

  TTextPane pane_;
};

TEST_F(TextPaneTest, SelectsWithTheMouseAndTheKeysAndCopies) {
  pane_.setPlainText("hello world\nsecond line");
  QWidget* view = pane_.viewport();
  QTest::mousePress(view, Qt::LeftButton, {}, Before(0, 6));
  QTest::mouseMove(view, Before(1, 6));
  QTest::mouseRelease(view, Qt::LeftButton, {}, Before(1, 6));
  EXPECT_EQ(pane_.SelectedText(), "world\nsecond");

  QTest::mouseDClick(view, Qt::LeftButton, {}, At(1, 9));
  EXPECT_EQ(pane_.SelectedText(), "line");
  QTest::mouseClick(view, Qt::LeftButton, Qt::ShiftModifier, Before(0, 6));
  EXPECT_EQ(pane_.SelectedText(), "world\nsecond ") << "Shift keeps the anchor";

  QTest::keyClick(&pane_, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(pane_.SelectedText(), "hello world\nsecond line");
  QTest::keyClick(&pane_, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello world\nsecond line");
}

// A stream on one line of 2 MB, one of 20 MB of text and one of 20 MB whose only zero byte
// is its last: selecting shows the text, laid out as the pane's width wraps it, or the dump,
// while the window goes on answering. (How fast is the benchmarks' business; here it only
// has to be right and finish.)
TEST_F(TextPaneTest, StreamsOfMegabytesShowWhileTheWindowAnswers) {
  const std::string oneLine(2 << 20, 'x');
  std::string text;
  int lines = 0;
  while (text.size() < (20u << 20)) {
    text += "line " + std::to_string(lines++) + " of a large text, long enough to wrap\n";
  }
  std::string binary(20 << 20, 'b');
  binary.back() = '\0';
  const std::string file = PathOf("large.doc");
  BuildFile(file, {Stream("OneLine", oneLine), Stream("Text", text), Stream("Binary", binary)});
  const auto frm = Window({QString::fromStdString(file)});
  frm->show();
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);

  for (const std::string& name :
       {std::string("OneLine"), std::string("Text"), std::string("Binary")}) {
    SCOPED_TRACE(name);
    ticks = 0;
    Select(*frm, name);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frm->Memo1->LayingOut(); }, 120000));
    // A dump is a hundred lines, laid out at once.
    if (name != "Binary") {
      EXPECT_GT(ticks, 0) << "the event loop ran while the text was laid out";
    }
    const TPaneText& shown = frm->Memo1->Text();
    const int columns = shown.Columns();
    if (name == "OneLine") {
      ASSERT_EQ(shown.LineCount(), 1);
      EXPECT_EQ(shown.RowCount(), (static_cast<int>(oneLine.size()) + columns - 1) / columns);
      EXPECT_EQ(shown.RowText(0), QString(columns, u'x'));
    } else if (name == "Binary") {
      ASSERT_EQ(shown.LineCount(), 1 + kDumpLineLimit + 1);
      EXPECT_EQ(shown.Line(0), "Stream Size = " + std::to_string(binary.size()));
      EXPECT_EQ(shown.Line(1), "62 62 62 62 62 62|bbbbbb\r");
      EXPECT_EQ(shown.Line(kDumpLineLimit + 1), "...");
    } else {
      EXPECT_EQ(shown.LineCount(), lines);
      EXPECT_EQ(shown.Line(lines - 1),
                "line " + std::to_string(lines - 1) + " of a large text, long enough to wrap");
      EXPECT_GT(shown.RowCount(), lines);
    }
  }
  EXPECT_THAT(dialogs_.Errors, ::testing::IsEmpty());
}

}  // namespace
