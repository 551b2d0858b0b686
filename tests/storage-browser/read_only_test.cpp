// A file that cannot be opened for writing (its permissions, another user's file, a
// read-only mount) is browsed read-only: the tree and the streams show, the root node says
// "(read-only)", the commands that would change the file are disabled, and the file is left
// exactly as it was.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QStandardPaths>
#include <sstream>

#include "browser_test_support.h"
#include "test_child.h"

namespace {

using ::testing::ElementsAreArray;

// The user the check runs as when the tests run as the superuser, who could write any file.
constexpr uid_t kUnprivileged = 65534;

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// Opens STG_BROWSE_FILE from the command line and then through Open Root, and reports what
// the user sees, one fact a line (the parent test compares the lines).
TEST_CHILD(BrowseReadOnly) {
  const QString file = qEnvironmentVariable("STG_BROWSE_FILE");
  std::ostringstream report;
  TScriptedDialogs dialogs;
  for (const bool fromDialog : {false, true}) {
    std::unique_ptr<TFrmMain> frm;
    if (fromDialog) {
      frm = std::make_unique<TFrmMain>(dialogs, QStringList());
      dialogs.FileAnswers = {file};
      frm->OpenBtn->click();
    } else {
      frm = std::make_unique<TFrmMain>(dialogs, QStringList{file});
    }
    if (frm->RootStorage() == nullptr) {
      report << "no root\n";
      for (const QString& e : dialogs.Errors) report << "error " << e.toStdString() << "\n";
      continue;
    }
    report << "read-only " << frm->RootStorage()->ReadOnly() << "\n";
    report << "root label " << frm->TreeView->ShownText(frm->TreeView->FirstNode()).toStdString()
           << "\n";
    report << "tooltip " << frm->TreeView->ToolTip(frm->TreeView->FirstNode()).toStdString()
           << "\n";
    report << "buttons " << Join(EnabledButtons(*frm), ", ") << "\n";
    report << "rows " << Join(TreeRows(*frm->TreeView), ", ") << "\n";
    TTreeNode* notes = FindNode(*frm->TreeView, "Docs\\Notes");
    frm->TreeView->Select(notes);
    report << "pane " << frm->Memo1->toPlainText().toStdString() << "\n";
    bool allowEdit = true;
    frm->TreeViewEditing(notes, allowEdit);
    report << "rename allowed " << allowEdit << "\n";
    report << "errors " << dialogs.Errors.size() << "\n";
  }
  std::fputs(report.str().c_str(), stdout);
  return 0;
}

class ReadOnlyTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // The unprivileged user must reach the file and may write nothing else either.
    ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
    file_ = PathOf("browsed.doc");
    BuildFile(file_, {Storage("Docs"), Stream("Docs\\Notes", "some notes"), Stream("Top")});
    before_ = Digest();
  }

  QByteArray Digest() const {
    QFile f(QString::fromStdString(file_));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
  }

  // What the browsing child reports, twice (from the command line, then through Open Root).
  std::vector<std::string> Expected() const {
    const std::string root = file_ + " (read-only)";
    const std::vector<std::string> once = {
        "read-only 1",
        "root label " + root,
        "tooltip " + root,
        "buttons Close, Cl&ose Root, &About...",
        "rows 0 " + file_ + " 0/1 +, 1 Docs 0/1 +, 2 Notes 2/2, 1 Top 2/2",
        "pane some notes",
        "rename allowed 0",
        "errors 0",
    };
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    return twice;
  }

  static std::vector<std::string> Lines(const QString& output) {
    std::vector<std::string> lines;
    for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts))
      if (!line.startsWith("QStandardPaths:")) lines.push_back(line.toStdString());
    return lines;
  }

  QProcessEnvironment Environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("STG_BROWSE_FILE", QString::fromStdString(file_));
    return environment;
  }

  // Runs the browsing child as a user without the superuser's right to override
  // permissions: this one when it has no such right, else the unprivileged user.
  TChildResult BrowseUnprivileged() {
    if (::geteuid() != 0) return RunChild("BrowseReadOnly", Environment());
    QTemporaryDir home;  // the user's own HOME and run-time folder, which Qt asks for
    EXPECT_EQ(::chown(home.path().toLocal8Bit().constData(), kUnprivileged, kUnprivileged), 0);
    QProcessEnvironment environment = Environment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_RUNTIME_DIR", home.path());
    return RunChild("BrowseReadOnly", environment, [] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
          ::setuid(kUnprivileged) != 0)
        ::_exit(121);
    });
  }

  std::string file_;
  QByteArray before_;
};

TEST_F(ReadOnlyTest, FileWithoutWritePermissionIsBrowsed) {
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const TChildResult child = BrowseUnprivileged();
  ASSERT_EQ(child.ExitCode, 0) << child.Output.toStdString();
  EXPECT_THAT(Lines(child.Output), ElementsAreArray(Expected()));
  EXPECT_EQ(Digest(), before_);
}

TEST_F(ReadOnlyTest, AnotherUsersFileIsBrowsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs the superuser";
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);  // writable by its owner alone
  const TChildResult child = BrowseUnprivileged();
  ASSERT_EQ(child.ExitCode, 0) << child.Output.toStdString();
  EXPECT_THAT(Lines(child.Output), ElementsAreArray(Expected()));
  EXPECT_EQ(Digest(), before_);
}

// On a read-only mount even the superuser cannot write: the browser runs in a mount
// namespace of its own in which the test's folder is mounted read-only.
TEST_F(ReadOnlyTest, FileOnAReadOnlyMountIsBrowsed) {
  const QString unshare = QStandardPaths::findExecutable("unshare");
  if (unshare.isEmpty()) GTEST_SKIP() << "no unshare to make a read-only mount with";
  const QString mountReadOnly = QStringLiteral(
      "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\" && "
      "! touch \"$1/probe\" 2>/dev/null");
  const QStringList unshared = {unshare, ::geteuid() == 0 ? "-m" : "-rm"};
  QProcess probe;
  probe.setProcessChannelMode(QProcess::MergedChannels);
  probe.start(unshare, unshared.mid(1) + QStringList{"sh", "-c", mountReadOnly, "sh", dir_.path()});
  probe.waitForFinished(30000);
  if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
    GTEST_SKIP() << "cannot make a read-only mount here: " << probe.readAll().toStdString();

  const TChildResult child = RunChild(
      "BrowseReadOnly", Environment(), {},
      unshared + QStringList{"sh", "-c", mountReadOnly + " && exec \"$2\"", "sh", dir_.path()});
  ASSERT_EQ(child.ExitCode, 0) << child.Output.toStdString();
  EXPECT_THAT(Lines(child.Output), ElementsAreArray(Expected()));
  EXPECT_EQ(Digest(), before_);
}

}  // namespace
