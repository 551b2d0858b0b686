/*
 * Checks how a string list splits text into lines, joins them again, loads from a stream and
 * reports updates. SetText opens its own update bracket, so on its own it reports true and then
 * false, but inside an open bracket it reports nothing. FakeStream shows the calls a load makes,
 * and RecordingList overrides the virtual hooks to log states and to make one Add fail.
 */
#include "platform/tstrings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_stream.h"

using Lines = std::vector<std::string>;

namespace {

// Records the update-state changes a view would see.
class RecordingList : public TStringList {
 public:
  std::vector<bool> states;
  int fail_on_add = -1;  // index of the Add call that throws

  void Add(const std::string& line) override {
    // The count before adding is the index of the new line, so 1 lets the first line in and throws
    // on the second. The default of -1 matches no count.
    if (Count() == fail_on_add) throw std::runtime_error("add failed");
    TStringList::Add(line);
  }

 protected:
  void SetUpdateState(bool updating) override { states.push_back(updating); }
};

}  // namespace

TEST(TStrings, SetTextSplitsAtEveryLineEnd) {
  const struct {
    const char* text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\rtwo\nthree", {"one", "two", "three"}},
      {"\r\n", {""}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two line ends, not one
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    TStringList list;
    // A line already in the list shows that SetText replaces the content instead of adding to it.
    list.Add("old");
    list.SetText(c.text);
    EXPECT_EQ(list.Lines(), c.lines);
  }
}

TEST(TStrings, TextEndsEveryLineWithCrLf) {
  TStringList list;
  EXPECT_EQ(list.Text(), "");
  list.Add("a");
  list.Add("");
  list.Add("b");
  EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
}

TEST(TStrings, LoadFromStreamReadsTheRestWithOneRead) {
  FakeStream s("skip|x\r\ny");
  s.SetPosition(5);
  // Drops the test's own seek from the log.
  s.calls.clear();
  TStringList list;
  list.LoadFromStream(s);
  EXPECT_EQ(list.Lines(), (Lines{"x", "y"}));
  // The position is 5 and the end is 9, so the one read asks for 4 bytes. The first four calls
  // find those numbers and put the position back.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Seek(0,1)", "Seek(0,2)", "Seek(5,0)", "Seek(0,1)",
                                               "Read(buf,4)"}));
}

TEST(TStrings, LoadFromEmptyStreamReadsNullAndEmptiesTheList) {
  FakeStream s;
  TStringList list;
  list.Add("old");
  list.LoadFromStream(s);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(s.calls.back(), "Read(null,0)");
}

TEST(TStrings, LoadFromStreamKeepsOnlyWhatWasRead) {
  FakeStream s("abcdef");
  // The load asks for 6 bytes and gets 3; the unread part of its buffer must not become text.
  s.read_limit = 3;
  TStringList list;
  list.LoadFromStream(s);
  EXPECT_EQ(list.Lines(), (Lines{"abc"}));
}

TEST(TStrings, UpdateStateChangesOnlyAtTheOutermostBracket) {
  RecordingList list;
  list.BeginUpdate();
  list.SetText("a\nb");  // brackets inside an open one change nothing
  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(list.states, (std::vector<bool>{true}));
  list.EndUpdate();
  EXPECT_EQ(list.states, (std::vector<bool>{true, false}));
  EXPECT_EQ(list.UpdateCount(), 0);

  list.EndUpdate();  // unmatched
  EXPECT_EQ(list.UpdateCount(), 0);
  EXPECT_EQ(list.states.size(), 2u);
}

TEST(TStrings, FailingAddStillClosesTheBracket) {
  RecordingList list;
  list.fail_on_add = 1;
  EXPECT_THROW(list.SetText("a\nb\nc"), std::runtime_error);
  EXPECT_EQ(list.UpdateCount(), 0);
  // The closing false was sent although SetText left by an exception.
  EXPECT_EQ(list.states, (std::vector<bool>{true, false}));
}
