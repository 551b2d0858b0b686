// The commands that change the open file: add a storage, add a stream, rename in place,
// destroy; and what selecting a node shows in the pane. Every check of the file reads it
// through a fresh root, so it sees what another program would.
#include <QLineEdit>
#include <QTest>

#include "browser_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs each test on a window opened over a fresh copy of the worked example. A command is driven
// by scripting answers in `dialogs_` and clicking a button, and its effect is then checked three
// ways: the dialogs recorded, the file read by another process, and the tree.
class ElementCommandsTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // The file must exist before the window is made, since the window opens it from its argument.
    // The snapshot comes last and holds five lines: "Docs\", "Docs\Notes=text", "Docs\Report\",
    // "Docs\Report\Body=text" and "Summary=text".
    file_ = ExampleFile();
    frm_ = Window({QString::fromStdString(file_)});
    ASSERT_NE(frm_->RootStorage(), nullptr);
    before_ = FileContents(file_);
  }
  void TearDown() override {
    // The window goes first, so that the base class's check for a leftover hourglass also covers
    // closing it.
    frm_.reset();
    BrowserTest::TearDown();
  }
  // The file's elements, with what this test expects added to or removed from the example.
  std::vector<std::string> Example(const std::vector<std::string>& added,
                                   const std::vector<std::string>& removed = {}) {
    // Entries are whole lines as FileContents gives them, so removing a stream needs its content
    // too: "Docs\Notes=text", not "Docs\Notes". The result is sorted because the vectors are
    // compared in order and FileContents sorts its own.
    std::vector<std::string> out;
    for (const std::string& e : before_)
      if (std::find(removed.begin(), removed.end(), e) == removed.end()) out.push_back(e);
    out.insert(out.end(), added.begin(), added.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string file_;
  std::unique_ptr<TFrmMain> frm_;
  // The contents that Example() builds on. A test whose cases pile up changes in one file must
  // take it again after each case.
  std::vector<std::string> before_;
};

TEST_F(ElementCommandsTest, AddStorageWhereTheSelectionPoints) {
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    std::optional<QString> answer;
    // Expected new lines, a storage ending in a backslash. Empty means that the file must stay as
    // it was.
    std::vector<std::string> added;
    bool error;
  };
  // The cases share one file, so each finds what the earlier ones added. The last one goes one
  // past the limit: a compound file allows names of 31 characters.
  const Case cases[] = {
      {"nothing selected: in the root", std::nullopt, "New Storage", {"New Storage\\"}, false},
      {"a storage selected: inside it", "Docs", "Inner", {"Docs\\Inner\\"}, false},
      {"a stream selected: beside it",
       "Docs\\Report\\Body",
       "Side",
       {"Docs\\Report\\Side\\"},
       false},
      {"prompt refused", "Docs", std::nullopt, {}, false},
      {"name exists", std::nullopt, "Docs", {}, true},
      {"name of 32 characters", std::nullopt, QString(32, 'x'), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refreshed before selecting and counting, so that the node count taken below matches the file
    // as the previous case left it.
    frm_->RefreshTree();
    Select(*frm_, c.selected);
    dialogs_.Errors.clear();
    dialogs_.Prompts.clear();
    dialogs_.PromptAnswers = {c.answer};
    // The root node counts too: the example starts at 6, and the first case must bring it to 7.
    const int nodes = frm_->TreeView->NodeCount();
    frm_->AddStorageBtn->click();

    ASSERT_EQ(dialogs_.Prompts.size(), 1u);
    EXPECT_EQ(dialogs_.Prompts[0].Caption, "Add Storage");
    EXPECT_EQ(dialogs_.Prompts[0].Prompt, "Name:");
    EXPECT_EQ(dialogs_.Prompts[0].Initial, "New Storage");
    EXPECT_EQ(dialogs_.Errors.size(), c.error ? 1u : 0u);
    EXPECT_EQ(FileContents(file_), Example(c.added));
    // The tree is rebuilt after a change only.
    EXPECT_EQ(frm_->TreeView->NodeCount(), nodes + static_cast<int>(c.added.size()));
    if (!c.added.empty()) {
      // Drops the closing backslash, which node paths lack: "Docs\Inner\" is looked up as
      // "Docs\Inner".
      const std::string path = c.added[0].substr(0, c.added[0].size() - 1);
      ASSERT_NE(FindNode(*frm_->TreeView, path), nullptr);
      EXPECT_EQ(FindNode(*frm_->TreeView, path)->ImageIndex(), kImageStorage);
    }
    before_ = FileContents(file_);
  }
}

TEST_F(ElementCommandsTest, AddStreamWritesTheContent) {
  struct Case {
    const char* name;
    // A refused content and an empty one differ: nullopt leaves the example text in the stream,
    // while "" makes a stream of no bytes.
    std::deque<std::optional<QString>> answers;  // name, then content
    std::vector<std::string> added;
    // A name that is refused or fails must end the command after one prompt. Those cases script
    // one answer only, so a second prompt would also fail in the scripted dialogs.
    int prompts;
    bool error;
  };
  const Case cases[] = {
      {"typed content", {"Memo", "hello there"}, {"Memo=hello there"}, 2, false},
      {"content refused: the example text",
       {"Ex", std::nullopt},
       {"Ex=This is example text..."},
       2,
       false},
      {"empty content", {"Empty", ""}, {"Empty="}, 2, false},
      {"name refused", {std::nullopt}, {}, 1, false},
      {"name exists: no content asked", {"Summary"}, {}, 1, true},
      {"name too long: no content asked", {QString(40, 'n')}, {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_.Errors.clear();
    dialogs_.Prompts.clear();
    dialogs_.PromptAnswers = c.answers;
    // Nothing is selected in this test, so the streams land in the root and their names serve as
    // node paths below.
    frm_->AddStreamBtn->click();

    ASSERT_EQ(static_cast<int>(dialogs_.Prompts.size()), c.prompts);
    EXPECT_EQ(dialogs_.Prompts[0].Caption, "Add Stream");
    EXPECT_EQ(dialogs_.Prompts[0].Initial, "New Stream");
    if (c.prompts == 2) {
      EXPECT_EQ(dialogs_.Prompts[1].Caption, "New Stream");
      EXPECT_EQ(dialogs_.Prompts[1].Prompt, "Enter the stream contents here:");
      EXPECT_EQ(dialogs_.Prompts[1].Initial, "This is example text...");
    }
    EXPECT_EQ(dialogs_.Errors.size(), c.error ? 1u : 0u);
    EXPECT_EQ(FileContents(file_), Example(c.added));
    if (!c.added.empty()) {
      // Keeps what stands before the first "=": "Memo=hello there" gives "Memo", and "Empty="
      // gives "Empty".
      const std::string name = c.added[0].substr(0, c.added[0].find('='));
      ASSERT_NE(FindNode(*frm_->TreeView, name), nullptr);
      EXPECT_EQ(FindNode(*frm_->TreeView, name)->ImageIndex(), kImageStream);
    }
    before_ = FileContents(file_);
  }
}

// The element vanished behind the window's back (another program, say): each command fails
// with the library's message and changes nothing.
TEST_F(ElementCommandsTest, CommandsOnAVanishedStorageChangeNothing) {
  Select(*frm_, "Docs\\Report");
  // Renames through the storage itself and not through the window, so the tree still shows and
  // selects "Docs\Report", a path the file no longer has. The snapshot is taken after this, as the
  // rename is part of the starting state.
  frm_->RootStorage()->OpenStorage("Docs")->RenameElement("Report", "Moved");
  before_ = FileContents(file_);
  const std::vector<std::string> rows = TreeRows(*frm_->TreeView);

  // One name for each of the two add commands. A further prompt, such as one for the stream's
  // content, would find no answer left and fail the test.
  dialogs_.PromptAnswers = {"X", "Y"};
  frm_->AddStorageBtn->click();
  frm_->AddStreamBtn->click();
  dialogs_.WarningAnswers = {true};
  frm_->DestroyBtn->click();
  // The errors are not cleared between the commands, so three means one from each.
  EXPECT_EQ(dialogs_.Errors.size(), 3u);
  for (const QString& e : dialogs_.Errors) EXPECT_TRUE(e.startsWith("STG: ")) << e.toStdString();
  EXPECT_EQ(FileContents(file_), before_);
  EXPECT_EQ(TreeRows(*frm_->TreeView), rows) << "no rebuild after a failure";
}

TEST_F(ElementCommandsTest, DestroyAsksAndRemovesTheWholeStorage) {
  // Nothing selected: nothing happens.
  frm_->DestroyBtn->click();
  EXPECT_THAT(dialogs_.Warnings, IsEmpty());
  EXPECT_THAT(dialogs_.Messages, IsEmpty());

  // The empty path selects the root node, which is not the same as having no selection: this click
  // is answered with a message, the one before with nothing.
  Select(*frm_, "");
  frm_->DestroyBtn->click();
  EXPECT_THAT(dialogs_.Messages, ElementsAre("You cannot delete the root node."));
  EXPECT_THAT(dialogs_.Warnings, IsEmpty());

  Select(*frm_, "Docs");
  // One answer for each of the next two clicks. The second click selects nothing anew, so it
  // relies on "Docs" still being selected after No.
  dialogs_.WarningAnswers = {false, true};
  frm_->DestroyBtn->click();
  EXPECT_EQ(FileContents(file_), before_) << "No destroys nothing";
  ASSERT_EQ(dialogs_.Warnings.size(), 1u);
  EXPECT_EQ(dialogs_.Warnings[0],
            "Are you sure you want to delete \"Docs\"? (If this is a file generated by another "
            "application - like Word - you might destroy this document!)");

  frm_->DestroyBtn->click();
  EXPECT_THAT(FileContents(file_), ElementsAre("Summary=text"));
  EXPECT_EQ(FindNode(*frm_->TreeView, "Docs"), nullptr);
  // What remains is the root node and "Summary"; Report, Body and Notes went with "Docs".
  EXPECT_EQ(frm_->TreeView->NodeCount(), 2);
  EXPECT_THAT(dialogs_.Errors, IsEmpty());
}

class RenameTest : public ElementCommandsTest {
 protected:
  // Starts an in-place edit of the node, as F2 does; the editor, or null when none opened.
  QLineEdit* StartEdit(const std::string& path) {
    frm_->show();
    Select(*frm_, path);
    frm_->TreeView->setFocus();
    QTest::keyClick(frm_->TreeView, Qt::Key_F2);
    return frm_->TreeView->findChild<QLineEdit*>();
  }
  // Types `text` into the editor and confirms it with Enter.
  void Confirm(QLineEdit* editor, const QString& text) {
    // Needs an open editor, as the pointer is used unchecked. Events are processed after Enter so
    // that work left in the queue by the key press is done before the caller looks at the file or
    // the tree.
    editor->setText(text);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
};

TEST_F(RenameTest, RootNodeCannotBeRenamed) {
  EXPECT_EQ(StartEdit(""), nullptr);
  EXPECT_THAT(dialogs_.Messages, ElementsAre("You cannot rename the root node while it is open."));
}

TEST_F(RenameTest, RenameTakesTheNewNameInPlace) {
  QLineEdit* editor = StartEdit("Docs\\Notes");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "Notes");
  Confirm(editor, "Letters");
  EXPECT_THAT(dialogs_.Errors, IsEmpty());
  // The old line must go and the new one appear with the same content, which shows that the stream
  // was renamed and not made anew.
  EXPECT_EQ(FileContents(file_), Example({"Docs\\Letters=text"}, {"Docs\\Notes=text"}));
  const TTreeNode* node = FindNode(*frm_->TreeView, "Docs\\Letters");
  ASSERT_NE(node, nullptr) << "the node shows the new name";
  EXPECT_EQ(node->ImageIndex(), kImageStream);
  EXPECT_EQ(node->Row(), 0) << "the node stays where it stood: no rebuild";

  // A storage: its content goes with it.
  Confirm(StartEdit("Docs\\Report"), "Paper");
  EXPECT_THAT(FileContents(file_), Contains("Docs\\Paper\\Body=text"));
}

TEST_F(RenameTest, RefusedRenameKeepsTheOldText) {
  // Both cases can start from "Docs\Notes" and compare with the first snapshot, because a refused
  // rename leaves the file and the node alone.
  const std::pair<const char*, QString> cases[] = {
      {"name of a sibling", "Report"},
      {"name too long", QString(32, 'r')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    dialogs_.Errors.clear();
    QLineEdit* editor = StartEdit("Docs\\Notes");
    ASSERT_NE(editor, nullptr);
    Confirm(editor, text);
    ASSERT_EQ(dialogs_.Errors.size(), 1u) << "one failure, one message";
    EXPECT_TRUE(dialogs_.Errors[0].startsWith("STG: "));
    EXPECT_NE(FindNode(*frm_->TreeView, "Docs\\Notes"), nullptr) << "the node keeps its text";
    EXPECT_EQ(FileContents(file_), before_);
  }
}

TEST_F(RenameTest, UnchangedOrCancelledEditRenamesNothing) {
  // Confirming the same text must not count as a clash with the element's own name, so no error
  // may be recorded.
  Confirm(StartEdit("Summary"), "Summary");
  QLineEdit* editor = StartEdit("Summary");
  ASSERT_NE(editor, nullptr);
  editor->setText("Other");
  QTest::keyClick(editor, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_TRUE(frm_->isVisible()) << "Escape in the editor cancels the edit, not the window";
  EXPECT_NE(FindNode(*frm_->TreeView, "Summary"), nullptr);
  EXPECT_THAT(dialogs_.Errors, IsEmpty());
  EXPECT_EQ(FileContents(file_), before_);
}

// Each command changes only the nodes that changed, and leaves the tree as a rebuild would
// show the file: every node in the names' order (a node renamed before takes its place
// now), the 20-node rule's expansion, nothing selected.
TEST_F(RenameTest, ChangesShowAsARebuildWouldShowThem) {
  const auto expectAsRebuilt = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_THAT(dialogs_.Errors, IsEmpty());
    EXPECT_EQ(frm_->TreeView->Selected(), nullptr);
    // The rows are copied before the refresh, which replaces what the command left. The refresh
    // also means that each step starts from a rebuilt tree.
    const std::vector<std::string> shown = TreeRows(*frm_->TreeView);
    frm_->RefreshTree();
    EXPECT_EQ(shown, TreeRows(*frm_->TreeView));
  };
  const auto add = [&](bool storage, const std::optional<std::string>& at, const QString& name) {
    Select(*frm_, at);
    // Adding a storage uses the name only, and the spare answer is overwritten by the next call.
    // For a stream, nullopt refuses the content prompt, so the example text is written.
    dialogs_.PromptAnswers = {name, std::nullopt};
    (storage ? frm_->AddStorageBtn : frm_->AddStreamBtn)->click();
  };
  const auto destroy = [&](const std::string& path) {
    Select(*frm_, path);
    dialogs_.WarningAnswers = {true};
    frm_->DestroyBtn->click();
  };

  Confirm(StartEdit("Docs\\Notes"), "Zeta");  // now out of order, before Report
  // Kept to compare node identity, so it has to be checked before expectAsRebuilt refreshes the
  // tree.
  const TTreeNode* untouched = FindNode(*frm_->TreeView, "Docs\\Report\\Body");
  add(true, "Summary", "Beta");
  EXPECT_EQ(FindNode(*frm_->TreeView, "Docs\\Report\\Body"), untouched) << "not rebuilt";
  expectAsRebuilt("a storage added beside a stream, after a rename");

  Confirm(StartEdit("Docs\\Report"), "Appendix");
  destroy("Docs\\Zeta");
  expectAsRebuilt("a stream destroyed, after a rename in the same storage");

  // Six nodes stand before the loop, so 14 streams make exactly 20. The names come as s30, s1,
  // s28, s3 and so on to s13, all different and out of order, so new nodes cannot simply go at the
  // end.
  for (int i = 0; i < 14; ++i) add(false, "Docs\\Appendix", QString("s%1").arg(i % 2 ? i : 30 - i));
  expectAsRebuilt("twenty nodes and more: the storages below the root collapse");
  // Takes 16 nodes away at once, the storage, Body and the 14 streams, which leaves four.
  destroy("Docs\\Appendix");
  expectAsRebuilt("fewer than twenty again: all expanded");
  add(true, std::nullopt, "apple");
  add(false, "Beta", "inner");
  expectAsRebuilt("added at the top and into an empty storage");
}

TEST_F(ElementCommandsTest, SelectingShowsStreamsOnly) {
  Select(*frm_, "Docs\\Report\\Body");
  EXPECT_EQ(frm_->Memo1->toPlainText(), "text");
  for (const std::string& path : {std::string("Docs"), std::string("")}) {
    // Fills the pane first, so that finding it empty afterwards proves that selecting a storage or
    // the root node cleared it.
    Select(*frm_, "Summary");
    ASSERT_FALSE(frm_->Memo1->toPlainText().isEmpty());
    Select(*frm_, path);
    EXPECT_TRUE(frm_->Memo1->toPlainText().isEmpty()) << "selected " << path;
  }
  EXPECT_THAT(dialogs_.Errors, IsEmpty());
}

}  // namespace
