// The browser keeps no settings: a session that creates, opens and changes files through the
// real dialogs (Qt's file dialog, the prompts, the boxes) leaves a fresh HOME as empty as it
// found it, and the work folder with nothing but the compound files.
#include <QDirIterator>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include "browser_test_support.h"
#include "test_child.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers the next modal dialog titled `title` with `answer`.
void Answer(const QString& title, std::function<void(QWidget*)> answer) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, title, answer] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal->windowTitle() != title) return;
    timer->stop();
    timer->deleteLater();
    answer(modal);
  });
  timer->start(10);
}

// Types a file's path into a file dialog and presses Enter, as a user does.
void ChooseFile(const QString& title, const QString& path) {
  Answer(title, [path](QWidget* modal) {
    auto* edit = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (edit == nullptr) {
      qWarning("no file name entry in the file dialog");
      modal->close();
      return;
    }
    edit->setText(path);
    QTest::keyClick(edit, Qt::Key_Return);
  });
}

void Type(const QString& title, const QString& text) {
  Answer(title, [text](QWidget* modal) {
    auto* edit = modal->findChild<QLineEdit*>();
    edit->setText(text);
    QTest::keyClick(edit, Qt::Key_Return);
  });
}

// The session: create a file and add a stream, close it, open another and destroy a stream.
TEST_CHILD(FreshHomeSession) {
  const QDir work(qEnvironmentVariable("STG_SESSION_DIR"));
  TQtDialogs dialogs;
  TFrmMain frm(dialogs, {});
  frm.show();

  ChooseFile(QStringLiteral("Enter a pathname for the new root storage."),
             work.filePath("made.doc"));
  frm.CreateBtn->click();
  Type(QStringLiteral("Add Stream"), QStringLiteral("Notes"));
  Type(QStringLiteral("New Stream"), QStringLiteral("typed"));
  frm.AddStreamBtn->click();
  frm.CloseRootBtn->click();

  ChooseFile(QStringLiteral("Select a structured storage file."), work.filePath("given.doc"));
  frm.OpenBtn->click();
  if (frm.RootStorage() == nullptr) return 1;
  for (TTreeNode* node : frm.TreeView->Nodes())
    if (node->Text() == "Old") frm.TreeView->Select(node);
  Answer(QMessageBox::tr("Warning"), [](QWidget* modal) {
    static_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
  });
  frm.DestroyBtn->click();
  frm.close();
  return 0;
}

std::vector<std::string> Entries(const QString& folder) {
  std::vector<std::string> out;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) out.push_back(QDir(folder).relativeFilePath(it.next()).toStdString());
  std::sort(out.begin(), out.end());
  return out;
}

class FreshHomeTest : public BrowserTest {};

TEST_F(FreshHomeTest, ASessionWritesNothingButTheCompoundFiles) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  BuildFile(PathOf("given.doc"), {Stream("Old"), Stream("Keep")});

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", home.path());
  for (const char* variable :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    environment.remove(variable);
  environment.insert("STG_SESSION_DIR", dir_.path());
  const TChildResult session = RunChild("FreshHomeSession", environment);
  ASSERT_EQ(session.ExitCode, 0) << session.Output.toStdString();

  EXPECT_THAT(Entries(home.path()), IsEmpty());
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("given.doc", "made.doc"));
  EXPECT_THAT(FileContents(PathOf("made.doc")), ElementsAre("Notes=typed"));
  EXPECT_THAT(FileContents(PathOf("given.doc")), ElementsAre("Keep=text"));
}

}  // namespace
