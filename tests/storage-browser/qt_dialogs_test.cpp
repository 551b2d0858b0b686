// The real dialogs behind TDialogs: what the prompt, the boxes and the file dialog show and
// give back when a user answers them.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

#include "browser_test_support.h"

namespace {

using ::testing::ElementsAre;

// Runs the real Qt dialogs, which block their caller until they are answered. Each test hands
// WhenModal a callback before the blocking call; the callback inspects the modal widget, copies
// what it shows into locals and answers it, and the test checks the locals and the result once the
// call has returned. Each dialog needs its own WhenModal beforehand. The plain tests cover the
// text and filter conversions and the memory of TFileDlg without showing a dialog, the last one
// through TScriptedDialogs.
class QtDialogsTest : public BrowserTest {
 protected:
  TQtDialogs real_;
};

TEST_F(QtDialogsTest, PromptSelectsTheValueAndLimitsTheEntry) {
  QString seen;
  bool selected = false;
  int maxLength = 0;
  WhenModal([&](QWidget* modal) {
    auto* edit = modal->findChild<QLineEdit*>();
    seen = modal->windowTitle() + "|" + modal->findChild<QLabel*>()->text();
    // Equal texts mean the whole value is selected; the value given is not empty, so an empty
    // selection cannot pass.
    selected = edit->selectedText() == edit->text();
    maxLength = edit->maxLength();
    QTest::keyClicks(edit, "Typed");  // replaces the selected value
    QTest::keyClick(edit, Qt::Key_Return);
  });
  QString value = "New Storage";
  // The string goes in as the proposed value and comes back as the entry, but only when the prompt
  // is accepted.
  EXPECT_TRUE(real_.InputQuery(nullptr, "Add Storage", "Name:", value));
  EXPECT_EQ(value, "Typed");
  EXPECT_EQ(seen, "Add Storage|Name:");
  EXPECT_TRUE(selected);
  EXPECT_EQ(maxLength, 255);

  WhenModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
  value = "This is example text...";
  EXPECT_FALSE(real_.InputQuery(nullptr, "New Stream", "Enter the stream contents here:", value));
  EXPECT_EQ(value, "This is example text...") << "a refusal leaves the value";
}

TEST_F(QtDialogsTest, BoxesCarryTheTitleIconAndButtons) {
  struct Seen {
    QString title, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };
  std::vector<Seen> seen;
  // Everything is copied before the button is pressed, because the click ends the dialog and the
  // box is not there to be asked afterwards.
  const auto record = [&](QWidget* modal, QMessageBox::StandardButton press) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
    box->button(press)->click();
  };

  WhenModal([&](QWidget* m) { record(m, QMessageBox::Ok); });
  real_.ShowMessage(nullptr, "You cannot delete the root node.");
  WhenModal([&](QWidget* m) { record(m, QMessageBox::Ok); });
  real_.ShowError(nullptr, "STG: Broken.", "");
  // Yes is the default (Enter) and No the escape button.
  WhenModal([&](QWidget* m) { QTest::keyClick(m, Qt::Key_Return); });
  EXPECT_TRUE(real_.ConfirmWarning(nullptr, "Sure?"));
  WhenModal([&](QWidget* m) { QTest::keyClick(m, Qt::Key_Escape); });
  EXPECT_FALSE(real_.ConfirmWarning(nullptr, "Sure?"));
  WhenModal([&](QWidget* m) { record(m, QMessageBox::No); });
  EXPECT_FALSE(real_.ConfirmWarning(nullptr, "Sure?"));

  // Five boxes were shown, but the two answered by key press were not recorded. The entries are
  // the message, the error and the last warning.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].title, "Structured Storage Demo");
  EXPECT_EQ(seen[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen[0].buttons, QMessageBox::Ok);
  EXPECT_EQ(seen[1].title, "Structured Storage Demo");
  EXPECT_EQ(seen[1].text, "STG: Broken.");
  EXPECT_EQ(seen[1].icon, QMessageBox::Critical);
  EXPECT_EQ(seen[2].icon, QMessageBox::Warning);
  EXPECT_EQ(seen[2].buttons, QMessageBox::Yes | QMessageBox::No);
}

// A name or path far wider than the screen, with nowhere to wrap, still gives a box that
// fits on the screen and shows the whole text.
TEST_F(QtDialogsTest, LongNamesWrapWithinTheScreen) {
  // Without a space or separator the name offers Qt no place to break the line by itself.
  const QString name = QString(250, u'n');
  const QString path = "/home/user/" + QString(40, u'd') + "/" + QString(120, u'f') + ".doc";
  const QString message = "STG: Name greater than 31 characters: \"" + name + "\".";
  int width = 0;
  QString shown, detail;
  WhenModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    // The frame's geometry counts the window's borders too, which also have to fit on the screen.
    width = box->frameGeometry().width();
    shown = box->text();
    detail = box->informativeText();
    box->button(QMessageBox::Ok)->click();
  });
  real_.ShowError(nullptr, message, "File: " + path);
  // Qt wraps a message at half the screen's width, when it can.
  EXPECT_LE(width, QGuiApplication::primaryScreen()->availableGeometry().width() / 2 + 200)
      << width;
  // U+200B is a zero-width space, an invisible place where a line may break. With those removed
  // the text must equal the original, so nothing was cut or replaced.
  EXPECT_EQ(shown.remove(QChar(0x200B)), message);
  EXPECT_EQ(detail.remove(QChar(0x200B)), "File: " + path);
}

TEST(BreakOpportunities, AfterSeparatorsAndWithinLongRunsOnly) {
  const QString b(QChar(0x200B));
  // With a limit of 5, seven x's get a break after the fifth, and the space starts the count
  // again, so four y's get none. The emoji takes two UTF-16 units: after five x's the break falls
  // before it, while after four x's the limit would fall between its halves, so no break is put
  // there.
  const std::pair<QString, QString> cases[] = {
      {"short words stay", "short words stay"},
      {"/a/b\\c", "/" + b + "a/" + b + "b\\" + b + "c"},
      {QString(7, u'x') + " " + QString(4, u'y'), QString(5, u'x') + b + "xx " + QString(4, u'y')},
      {QString(5, u'x') + u"\U0001F600"_qs, QString(5, u'x') + b + u"\U0001F600"_qs},
      {QString(4, u'x') + u"\U0001F600"_qs, QString(4, u'x') + u"\U0001F600"_qs},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(WithBreakOpportunities(text, 5), expected);
}

TEST_F(QtDialogsTest, FileDialogShowsTheFiltersAndGivesTheChoice) {
  TFileDialogRequest request;
  request.Save = true;
  request.Title = "Enter a pathname for the new root storage.";
  request.Filters = TFileDlg::QtFilters(
      "All Files (*.*)|*|Word documents (*.doc)|*.doc|Excel spreadsheets (*.xls)|*.xls");
  // Counted from zero, so 1 means the Word filter.
  request.FilterIndex = 1;
  request.OverwritePrompt = true;
  const QString chosen = QString::fromStdString(PathOf("new.doc"));

  QStringList filters;
  QString selectedFilter, title;
  bool confirms = false;
  WhenModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    filters = dialog->nameFilters();
    selectedFilter = dialog->selectedNameFilter();
    confirms = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
    dialog->selectFile(chosen);
    // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so
    // the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
  });
  QString path;
  // Starts at a value no filter has, so the 1 below must have been written by the dialog.
  int index = -1;
  ASSERT_TRUE(real_.ExecuteFileDialog(nullptr, request, path, index));
  EXPECT_EQ(path, chosen);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(title, request.Title);
  EXPECT_EQ(filters, request.Filters);
  EXPECT_EQ(selectedFilter, "Word documents (*.doc)");
  EXPECT_TRUE(confirms);
}

TEST(FileDialogFilters, ConvertedToQtsFormKeepingDescriptionsAndPatterns) {
  // The input alternates description and pattern. A pattern is appended in parentheses unless the
  // description already ends with it, semicolons become spaces, and the closing bar adds no empty
  // entry. All Files keeps its (*.*) as description and gains (*).
  EXPECT_THAT(
      TFileDlg::QtFilters("Word documents (*.doc)|*.doc|All Files (*.*)|*|"
                          "Pictures|*.png;*.jpg"),
      ElementsAre("Word documents (*.doc)", "All Files (*.*) (*)", "Pictures (*.png *.jpg)"));
}

// The dialog objects remember the last confirmed file and filter; a cancel changes neither.
TEST(FileDialogMemory, ConfirmedRunsAreRemembered) {
  TScriptedDialogs dialogs;
  TFileDlg dlg(TFileDlg::dkOpen, "Open", "A (*.a)|*.a|B (*.b)|*.b", true);
  // The answers are used in order: the first run is confirmed, the second cancelled.
  dialogs.FileAnswers = {"/x/one.b", std::nullopt};
  dialogs.ChosenFilter = 1;
  ASSERT_TRUE(dlg.Execute(nullptr, dialogs));
  EXPECT_EQ(dialogs.FileRequests[0].FilterIndex, 0) << "the first run starts with the first pair";
  EXPECT_TRUE(dialogs.FileRequests[0].FileName.isEmpty());
  EXPECT_EQ(dlg.FileName, "/x/one.b");
  // TFileDlg counts filters from one and the request from zero: the chosen 1 is kept as 2 and goes
  // out as 1 in the next request.
  EXPECT_EQ(dlg.FilterIndex, 2);
  EXPECT_FALSE(dialogs.FileRequests[0].OverwritePrompt) << "an open dialog asks nothing";
  EXPECT_FALSE(dlg.Execute(nullptr, dialogs));
  EXPECT_EQ(dlg.FileName, "/x/one.b");
  EXPECT_EQ(dialogs.FileRequests[1].FileName, "/x/one.b");
  EXPECT_EQ(dialogs.FileRequests[1].FilterIndex, 1);
  EXPECT_EQ(dlg.FilterIndex, 2);
}

}  // namespace
