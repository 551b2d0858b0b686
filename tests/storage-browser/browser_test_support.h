// What the main window's tests share: scripted dialogs that record what was shown, compound
// files built for one test, and readable pictures of the tree and the buttons.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "FMain.h"
#include "storage-library/storage.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

// Answers every dialog from a script and keeps a record of what was asked and shown. A
// dialog without a scripted answer fails the test and is refused.
class TScriptedDialogs : public TDialogs {
 public:
  struct TPrompt {
    QString Caption, Prompt, Initial;
  };

  // File dialogs: a path confirms, nullopt cancels.
  std::deque<std::optional<QString>> FileAnswers;
  // Prompts: a text is typed and confirmed, nullopt refuses.
  std::deque<std::optional<QString>> PromptAnswers;
  // The 0-based filter a confirmed file dialog ends with; -1 keeps the one it started with.
  int ChosenFilter = -1;
  // Warning boxes: true presses Yes.
  std::deque<bool> WarningAnswers;

  std::vector<TFileDialogRequest> FileRequests;
  std::vector<TPrompt> Prompts;
  std::vector<QString> Messages;
  std::vector<QString> Warnings;
  std::vector<QString> Errors;
  std::vector<QString> ErrorDetails;  // beside each error
  std::vector<std::pair<QString, QString>> AboutBoxes;

  bool ExecuteFileDialog(QWidget*, const TFileDialogRequest& request, QString& path,
                         int& filterIndex) override {
    FileRequests.push_back(request);
    if (FileAnswers.empty()) {
      ADD_FAILURE() << "unexpected file dialog " << request.Title.toStdString();
      return false;
    }
    const std::optional<QString> answer = FileAnswers.front();
    FileAnswers.pop_front();
    if (!answer) return false;
    path = *answer;
    filterIndex = ChosenFilter >= 0 ? ChosenFilter : request.FilterIndex;
    return true;
  }
  bool InputQuery(QWidget*, const QString& caption, const QString& prompt,
                  QString& value) override {
    Prompts.push_back({caption, prompt, value});
    if (PromptAnswers.empty()) {
      ADD_FAILURE() << "unexpected prompt " << caption.toStdString();
      return false;
    }
    const std::optional<QString> answer = PromptAnswers.front();
    PromptAnswers.pop_front();
    if (!answer) return false;
    value = answer->left(kPromptMaxLength);
    return true;
  }
  void ShowMessage(QWidget*, const QString& message) override { Messages.push_back(message); }
  bool ConfirmWarning(QWidget*, const QString& message) override {
    Warnings.push_back(message);
    if (WarningAnswers.empty()) {
      ADD_FAILURE() << "unexpected warning " << message.toStdString();
      return false;
    }
    const bool yes = WarningAnswers.front();
    WarningAnswers.pop_front();
    return yes;
  }
  void ShowError(QWidget*, const QString& message, const QString& detail) override {
    Errors.push_back(message);
    ErrorDetails.push_back(detail);
  }
  void ShowAbout(QWidget*, const QString& version, const QString& notice) override {
    AboutBoxes.emplace_back(version, notice);
  }
};

// One element of a test file: a storage when `Content` is nullopt, else a stream.
struct TElement {
  std::string Path;  // relative to the root, names joined by "\"
  std::optional<std::string> Content;
};
inline TElement Storage(std::string path) {
  return {std::move(path), std::nullopt};
}
inline TElement Stream(std::string path, std::string content = "text") {
  return {std::move(path), std::move(content)};
}

// Makes a compound file holding `elements`, each parent listed before its children.
inline void BuildFile(const std::string& file, const std::vector<TElement>& elements) {
  const std::unique_ptr<TVNStgStorage> root = CreateRoot(file);
  for (const TElement& e : elements) {
    const std::size_t cut = e.Path.rfind('\\');
    const std::string name = cut == std::string::npos ? e.Path : e.Path.substr(cut + 1);
    const std::unique_ptr<TVNStgStorage> parent =
        cut == std::string::npos ? root->Clone() : root->OpenStorage(e.Path.substr(0, cut));
    if (!e.Content) {
      parent->CreateStorage(name, false);
    } else {
      const std::unique_ptr<TVNStgStream> stream = parent->CreateStream(name, false);
      stream->WriteBuffer(e.Content->data(), static_cast<std::int32_t>(e.Content->size()));
    }
  }
}

// The file's elements as "path" (storages end in "\\") and "path=content" lines, sorted, as
// an independent reader (Python's olefile, another process) finds them on disk: what it
// sees is what another program sees while the browser keeps the file open.
inline std::vector<std::string> FileContents(const std::string& file) {
  static const char kLister[] = R"(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
for parts in ole.listdir(streams=True, storages=True):
    path = "\\".join(parts)
    if ole.get_type(parts) == olefile.STGTY_STORAGE:
        print(path + "\\")
    else:
        print(path + "=" + ole.openstream(parts).read().hex())
)";
  QProcess lister;
  lister.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"), QString::fromUtf8(kLister), QString::fromStdString(file)});
  EXPECT_TRUE(lister.waitForFinished(30000));
  EXPECT_EQ(lister.exitCode(), 0) << lister.readAllStandardError().toStdString();
  std::vector<std::string> out;
  for (const QByteArray& line : lister.readAllStandardOutput().split('\n')) {
    if (line.isEmpty()) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) {
      out.push_back(line.toStdString());
    } else {
      out.push_back((line.left(eq + 1) + QByteArray::fromHex(line.mid(eq + 1))).toStdString());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tree as the user sees it, top to bottom: "level text image/selected", with "+" after
// an expanded node that has children and "-" after a collapsed one.
inline std::vector<std::string> TreeRows(const TStgTreeView& tree) {
  std::vector<std::string> rows;
  for (const TTreeNode* node : tree.Nodes()) {
    std::string row = std::to_string(node->Level()) + " " + node->Text() + " " +
                      std::to_string(node->ImageIndex()) + "/" +
                      std::to_string(node->SelectedIndex());
    if (node->ChildCount() > 0) row += tree.IsExpanded(node) ? " +" : " -";
    rows.push_back(row);
  }
  return rows;
}

// The node with this node path (the root node for ""), or null.
inline TTreeNode* FindNode(const TStgTreeView& tree, const std::string& path) {
  for (TTreeNode* node : tree.Nodes())
    if (TFrmMain::GetNodePath(node) == path) return node;
  return nullptr;
}

// Selects the node with this path; "" selects the root node, nullopt clears the selection.
inline void Select(TFrmMain& frm, const std::optional<std::string>& path) {
  if (!path) {
    frm.TreeView->clearSelection();
    return;
  }
  TTreeNode* node = FindNode(*frm.TreeView, *path);
  ASSERT_NE(node, nullptr) << "no node " << *path;
  frm.TreeView->Select(node);
}

// The enabled buttons, by caption, in the window's order.
inline std::vector<std::string> EnabledButtons(const TFrmMain& frm) {
  std::vector<std::string> out;
  for (const QPushButton* b : {frm.CloseBtn, frm.CreateBtn, frm.OpenBtn, frm.CloseRootBtn,
                               frm.AddStorageBtn, frm.AddStreamBtn, frm.DestroyBtn, frm.AboutBtn})
    if (b->isEnabled()) out.push_back(b->text().toStdString());
  return out;
}
inline const std::vector<std::string> kNoRootButtons = {"Close", "&Create Root...", "&Open Root...",
                                                        "&About..."};
inline const std::vector<std::string> kRootOpenButtons = {
    "Close", "Cl&ose Root", "Add S&torage", "Add St&ream", "&Destroy Element", "&About..."};

// Runs `answer` on the next modal dialog as soon as one is open.
inline void WhenModal(std::function<void(QWidget*)> answer) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      answer(modal);
    }
  });
  timer->start(10);
}

// A folder for one test's files.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qApp, nullptr);
    ASSERT_TRUE(dir_.isValid());
  }
  void TearDown() override {
    // Whatever a test did, it must not leave the hourglass behind.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  }
  std::string PathOf(const std::string& name) const {
    return QDir(dir_.path()).filePath(QString::fromStdString(name)).toStdString();
  }
  // The worked example: Docs (Report (Body), Notes) and Summary.
  std::string ExampleFile() {
    const std::string file = PathOf("example.doc");
    BuildFile(file, {Storage("Docs"), Storage("Docs\\Report"), Stream("Docs\\Report\\Body"),
                     Stream("Docs\\Notes"), Stream("Summary")});
    return file;
  }
  std::unique_ptr<TFrmMain> Window(const QStringList& arguments = {}) {
    return std::make_unique<TFrmMain>(dialogs_, arguments);
  }

  QTemporaryDir dir_;
  TScriptedDialogs dialogs_;
};
