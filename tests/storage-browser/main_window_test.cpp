// The main window: its layout, start-up with and without a file, the root commands, the
// button states, the keyboard, and how a failure that leaves a handler is shown.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <fstream>

#include "browser_test_support.h"

namespace {

using ::testing::ElementsAre;

// Drives the main window through its own widgets and then reads back their state, together with
// what dialogs_ recorded. Window() builds the window, optionally from command-line arguments; a
// click runs the real handler, which takes its file answer from dialogs_.FileAnswers and leaves
// failures in dialogs_.Errors. An answer must therefore be set before the click that uses it. The
// records pile up within one test, so a test either clears them between cases or picks a request
// by its position.
class MainWindowTest : public BrowserTest {};

TEST_F(MainWindowTest, LayoutFollowsTheDesign) {
  const auto frm = Window();
  EXPECT_EQ(frm->windowTitle(), "Vintrel Structured Storage Demo");
  EXPECT_EQ(QCoreApplication::applicationName(), "Structured Storage Demo");
  EXPECT_EQ(frm->size(), QSize(592, 271));
  EXPECT_EQ(frm->minimumSize(), frm->maximumSize()) << "the window must not be resizable";
  EXPECT_FALSE(frm->windowFlags() & Qt::WindowMaximizeButtonHint);
  // The program's icon, also where no package has put it in the icon theme.
  EXPECT_FALSE(frm->windowIcon().pixmap(32, 32).isNull());
  EXPECT_TRUE(frm->windowFlags() & Qt::WindowMinimizeButtonHint);

  // An ampersand in a caption marks the Alt mnemonic and is part of the text compared. The tree
  // and the pane have no caption.
  struct Row {
    QWidget* widget;
    QRect geometry;
    QString caption;
  };
  const Row rows[] = {
      {frm->TreeView, {8, 24, 241, 237}, ""},
      {frm->CloseBtn, {492, 12, 93, 23}, "Close"},
      {frm->CreateBtn, {492, 48, 93, 23}, "&Create Root..."},
      {frm->OpenBtn, {492, 76, 93, 23}, "&Open Root..."},
      {frm->CloseRootBtn, {492, 104, 93, 23}, "Cl&ose Root"},
      {frm->AddStorageBtn, {492, 140, 93, 23}, "Add S&torage"},
      {frm->AddStreamBtn, {492, 168, 93, 23}, "Add St&ream"},
      {frm->DestroyBtn, {492, 196, 93, 23}, "&Destroy Element"},
      {frm->AboutBtn, {492, 240, 93, 23}, "&About..."},
      {frm->Memo1, {256, 24, 225, 237}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caption.toStdString());
    EXPECT_EQ(row.widget->geometry(), row.geometry);
    // The cast gives null for the tree and the pane, so their empty captions are not compared with
    // anything.
    if (auto* button = qobject_cast<QPushButton*>(row.widget)) {
      EXPECT_EQ(button->text(), row.caption);
    }
  }
  EXPECT_EQ(frm->Label1->pos(), QPoint(8, 8));
  EXPECT_EQ(frm->Label1->text(), "&Storage contents:");
  // The buddy is what receives the focus when the label's mnemonic is pressed, so Alt+S depends on
  // this link.
  EXPECT_EQ(frm->Label1->buddy(), frm->TreeView);
  EXPECT_EQ(frm->Label2->pos(), QPoint(260, 8));
  EXPECT_EQ(frm->Label2->text(), "Se&lected Stream Contents:");
  EXPECT_EQ(frm->Label2->buddy(), frm->Memo1);

  // Tab order from the tree through the buttons to the pane.
  std::vector<QWidget*> order;
  // The focus chain is a ring through every widget of the window, starting here at the tree
  // itself. Ten steps collect the ten expected stops, and the first one is the tree before any
  // move.
  QWidget* w = frm->TreeView;
  for (int i = 0; i < 10; ++i, w = w->nextInFocusChain()) {
    // Labels take no focus, and the inner parts of the tree and the pane, such as viewports and
    // scroll bars, are not direct children of the window. Both kinds sit in the same chain and
    // have to be stepped over.
    while (w->focusPolicy() == Qt::NoFocus || w->parentWidget() != frm.get())
      w = w->nextInFocusChain();
    order.push_back(w);
  }
  EXPECT_THAT(order, ElementsAre(frm->TreeView, frm->CloseBtn, frm->CreateBtn, frm->OpenBtn,
                                 frm->CloseRootBtn, frm->AddStorageBtn, frm->AddStreamBtn,
                                 frm->DestroyBtn, frm->AboutBtn, frm->Memo1));

  EXPECT_TRUE(frm->Memo1->isReadOnly());
  // QFontInfo describes the font really in use, while the QFont alone would only repeat what was
  // asked for.
  EXPECT_TRUE(QFontInfo(frm->Memo1->font()).fixedPitch());
  // Long lines wrap at the pane's width: a row holds as many characters as fit in it.
  frm->show();
  // One unbroken run of 200 characters, so that rows are cut by width alone and not at spaces. The
  // window is shown first because the viewport's width is settled by the layout.
  frm->Memo1->setPlainText(QString(200, u'w'));
  const double cell = QFontMetricsF(frm->Memo1->font()).horizontalAdvance(u'w');
  const int columns = frm->Memo1->Text().Columns();
  EXPECT_LE(columns * cell, frm->Memo1->viewport()->width());
  // Together with the line above this brackets the column count: the columns fit, and one more
  // would not, give or take 4 pixels. With a cell of 8 and a viewport of 205, 25 columns take 200,
  // and 26 would take 208, which is more than 201.
  EXPECT_GT((columns + 1) * cell, frm->Memo1->viewport()->width() - 4);
  // The division rounds up, so a last, partly filled row counts. At 30 columns it gives 229 / 30 =
  // 7: six full rows and one of 20 characters.
  EXPECT_EQ(frm->Memo1->RowCount(), (200 + columns - 1) / columns);
  EXPECT_EQ(frm->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(frm->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(frm->TreeView->indentation(), 19);

  // Three pictures in the roles closed folder, open folder, stream.
  ASSERT_EQ(frm->ImageList.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frm->ImageList.Get(i).size(), QSize(16, 16));
}

// What a start with these arguments opens and shows.
TEST_F(MainWindowTest, CommandLineOpensExactlyOneExistingFile) {
  const std::string file = ExampleFile();
  const std::string spaced = PathOf("with some spaces.doc");
  BuildFile(spaced, {Stream("Only")});
  const std::string text = PathOf("plain.txt");
  std::ofstream(text) << "not a compound file, but long enough to be read as one\n";

  // Opening and reporting are separate expectations. Two arguments, a folder and a missing file
  // are passed over in silence; only an existing file that cannot be read as a compound file gives
  // an error.
  struct Case {
    const char* name;
    QStringList arguments;
    bool opens;
    bool error;
  };
  const Case cases[] = {
      {"no argument", {}, false, false},
      {"one compound file", {QString::fromStdString(file)}, true, false},
      {"a path with spaces", {QString::fromStdString(spaced)}, true, false},
      {"two arguments", {QString::fromStdString(file), QString::fromStdString(file)}, false, false},
      {"a folder", {dir_.path()}, false, false},
      {"a missing file", {QString::fromStdString(PathOf("missing.doc"))}, false, false},
      {"not a compound file", {QString::fromStdString(text)}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share dialogs_, so an error left from the case before would spoil the count below.
    dialogs_.Errors.clear();
    const auto frm = Window(c.arguments);
    EXPECT_EQ(frm->RootStorage() != nullptr, c.opens);
    EXPECT_EQ(frm->TreeView->TopLevelCount(), c.opens ? 1 : 0);
    EXPECT_EQ(EnabledButtons(*frm), c.opens ? kRootOpenButtons : kNoRootButtons);
    EXPECT_TRUE(frm->Memo1->toPlainText().isEmpty());
    if (c.error) {
      ASSERT_EQ(dialogs_.Errors.size(), 1u);
      EXPECT_TRUE(dialogs_.Errors[0].startsWith("STG: ")) << dialogs_.Errors[0].toStdString();
      EXPECT_TRUE(dialogs_.Errors[0].endsWith(".")) << dialogs_.Errors[0].toStdString();
    } else {
      EXPECT_TRUE(dialogs_.Errors.empty());
    }
  }
}

TEST_F(MainWindowTest, CreateRootCancelConfirmCloseAndRememberTheChoice) {
  const auto frm = Window();
  // Cancelled: nothing changes.
  dialogs_.FileAnswers = {std::nullopt};
  frm->CreateBtn->click();
  EXPECT_EQ(frm->RootStorage(), nullptr);
  EXPECT_EQ(EnabledButtons(*frm), kNoRootButtons);
  ASSERT_EQ(dialogs_.FileRequests.size(), 1u);
  // Read only before the next click, which adds another request to the same list.
  const TFileDialogRequest& first = dialogs_.FileRequests[0];
  EXPECT_TRUE(first.Save);
  EXPECT_TRUE(first.OverwritePrompt);
  EXPECT_EQ(first.Title, "Enter a pathname for the new root storage.");
  EXPECT_EQ(first.Filters, QStringList({"All Files (*.*) (*)", "Word documents (*.doc)",
                                        "Excel spreadsheets (*.xls)"}));
  // The index in a request counts from zero, so a first run starts with All Files here. Open Root
  // lists the Word filter first instead.
  EXPECT_EQ(first.FilterIndex, 0);
  EXPECT_TRUE(first.FileName.isEmpty());

  // Confirmed over an existing file: it is replaced by a new, empty compound file.
  const std::string file = ExampleFile();
  dialogs_.FileAnswers = {QString::fromStdString(file)};
  frm->CreateBtn->click();
  ASSERT_NE(frm->RootStorage(), nullptr);
  EXPECT_EQ(EnabledButtons(*frm), kRootOpenButtons);
  ASSERT_EQ(frm->TreeView->TopLevelCount(), 1);
  EXPECT_EQ(frm->TreeView->FirstNode()->ChildCount(), 0);
  EXPECT_EQ(frm->TreeView->FirstNode()->ImageIndex(), kImageStorage);
  EXPECT_TRUE(dialogs_.Errors.empty());

  // Close Root empties the tree and the pane and brings the no-root states back.
  frm->Memo1->setPlainText("left over");
  // No stream was selected, so the text was put into the pane by hand; only the close can have
  // removed it.
  frm->CloseRootBtn->click();
  EXPECT_EQ(frm->RootStorage(), nullptr);
  EXPECT_EQ(frm->TreeView->TopLevelCount(), 0);
  EXPECT_TRUE(frm->Memo1->toPlainText().isEmpty());
  EXPECT_EQ(EnabledButtons(*frm), kNoRootButtons);
  // The contents are read after Close Root, since the file is locked while the window holds it.
  EXPECT_TRUE(FileContents(file).empty()) << "the file was not replaced";

  // The next run proposes what was confirmed last.
  dialogs_.FileAnswers = {std::nullopt};
  frm->CreateBtn->click();
  // Three clicks, three requests: cancelled, confirmed, cancelled. A cancelled run still records
  // what it proposed.
  ASSERT_EQ(dialogs_.FileRequests.size(), 3u);
  EXPECT_EQ(dialogs_.FileRequests[2].FileName, QString::fromStdString(file));
}

TEST_F(MainWindowTest, OpenRootShowsTheFileOrTheFailure) {
  const auto frm = Window();
  const std::string text = PathOf("plain.txt");
  std::ofstream(text) << "plain text";
  dialogs_.FileAnswers = {QString::fromStdString(text)};
  frm->OpenBtn->click();
  const TFileDialogRequest& request = dialogs_.FileRequests.at(0);
  EXPECT_FALSE(request.Save);
  EXPECT_EQ(request.Title, "Select a structured storage file.");
  EXPECT_EQ(request.Filters, QStringList({"Word documents (*.doc)", "Excel spreadsheets (*.xls)",
                                          "All Files (*.*) (*)"}));
  ASSERT_EQ(dialogs_.Errors.size(), 1u);
  EXPECT_TRUE(dialogs_.Errors[0].startsWith("STG: "));
  EXPECT_TRUE(dialogs_.Errors[0].contains(QString::fromStdString(text)))
      << "the message names the file: " << dialogs_.Errors[0].toStdString();
  EXPECT_EQ(frm->RootStorage(), nullptr);
  EXPECT_EQ(EnabledButtons(*frm), kNoRootButtons);

  const std::string file = ExampleFile();
  dialogs_.FileAnswers = {QString::fromStdString(file)};
  frm->OpenBtn->click();
  ASSERT_NE(frm->RootStorage(), nullptr);
  // The root, Docs, Notes, Report, Body and Summary.
  EXPECT_EQ(frm->TreeView->NodeCount(), 6);
  EXPECT_EQ(EnabledButtons(*frm), kRootOpenButtons);
  // The name is remembered when the dialog is confirmed, whatever becomes of the open that
  // follows. That is why the second request proposes the text file.
  EXPECT_EQ(dialogs_.FileRequests.at(1).FileName, QString::fromStdString(text))
      << "a failed open still remembers the confirmed name";
}

TEST_F(MainWindowTest, AboutShowsTheLibraryVersion) {
  const auto frm = Window();
  frm->AboutBtn->click();
  ASSERT_EQ(dialogs_.AboutBoxes.size(), 1u);
  EXPECT_EQ(dialogs_.AboutBoxes[0].first, "1.2e");
  EXPECT_FALSE(dialogs_.AboutBoxes[0].second.isEmpty());
}

TEST_F(MainWindowTest, ErrorBoxAddsOneFullStop) {
  const auto frm = Window();
  const std::pair<const char*, const char*> cases[] = {
      {"STG: The file is damaged", "STG: The file is damaged."},
      {"Already a sentence.", "Already a sentence."},
  };
  // Guarded runs the callable, turns an exception into an error box and returns false. The full
  // stop is added only where the message lacks one: the first text gains it, the second stays as
  // thrown.
  for (const auto& [thrown, shown] : cases) {
    dialogs_.Errors.clear();
    EXPECT_FALSE(frm->Guarded([&] { throw Exception(thrown); }));
    EXPECT_THAT(dialogs_.Errors, ElementsAre(QString(shown)));
  }
  // A callable that returns normally gives true, which lets a caller tell success from a failure
  // already shown.
  EXPECT_TRUE(frm->Guarded([] {}));
}

// Keyboard: Escape closes, Alt+S and Alt+L move the focus, Alt+O presses whichever of Open
// Root and Close Root is enabled.
TEST_F(MainWindowTest, Keyboard) {
  const std::string file = ExampleFile();
  const auto frm = Window();
  frm->show();
  // Shortcuts reach only an active window, and focusWidget() is null without one, so the test
  // waits for the activation before pressing a key.
  QApplication::setActiveWindow(frm.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));

  // Alt+L goes first because the tree leads the tab order and may hold the focus already. Once the
  // pane has it, the Alt+S check proves a real move.
  QTest::keyClick(frm.get(), Qt::Key_L, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), frm->Memo1);
  QTest::keyClick(frm.get(), Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), frm->TreeView);

  dialogs_.FileAnswers = {QString::fromStdString(file)};
  // A mnemonic presses its button with an animated click, which ends a moment later.
  QTest::keyClick(frm.get(), Qt::Key_O, Qt::AltModifier);
  // The handler runs when the animated click ends, so the root has to be waited for; a check right
  // after the key press would come too early.
  ASSERT_TRUE(QTest::qWaitFor([&] { return frm->RootStorage() != nullptr; }))
      << "Alt+O opens a root while none is open";
  // Both captions use O as their mnemonic. A disabled button does not take its shortcut, and the
  // button states leave just one of the two enabled, so the same key now closes the root.
  QTest::keyClick(frm.get(), Qt::Key_O, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return frm->RootStorage() == nullptr; }))
      << "Alt+O closes the root while one is open";

  // Sent to the tree rather than to the window, so that Escape is shown to work while a child
  // widget receives the keys.
  QTest::keyClick(frm->TreeView, Qt::Key_Escape);
  EXPECT_FALSE(frm->isVisible());
}

}  // namespace
