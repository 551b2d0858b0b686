// The browser's benchmark jobs: the real main window (Qt's offscreen platform), driven as a
// user drives it, with the times printed as "key=value" lines for bench/run.py.
//
//   browser_jobs pane FILE NAME...   selects each stream NAME (a node path below the root)
//                                    in turn; per stream: "stream=NAME shown_ms=T
//                                    late_ms=L laid_out_ms=A rows=R": T from the selection
//                                    to the pane's text set and drawn, L the most that a
//                                    10 ms timer running all the while was late, A until
//                                    the pane had laid out the whole text (between events),
//                                    R the rows it laid out
//   browser_jobs commands FILE STORAGE STREAM
//                                    on a file with a storage STORAGE (below the root)
//                                    holding the stream STREAM: Add Storage with nothing
//                                    selected, Add Stream with STORAGE selected, a rename of
//                                    STREAM in place, Destroy Element of the new storage;
//                                    per command "command=C ms=T nodes=N", T from the
//                                    click (or the confirmed label) until the event loop
//                                    is idle, the tree shown anew
//
// The start to idle and the memory are timed from outside, on the program itself
// (storage-browser --report-idle FILE). Exit status 0 on success, 1 when something did
// not happen as planned (a message on stderr), 2 on a usage error.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "Dialogs.h"
#include "FMain.h"
#include "LocaleText.h"
#include "storage-library/errors.h"

namespace {

// Answers the prompts from a script and the warnings with Yes; anything else is a failure.
class TScript : public TDialogs {
 public:
  std::deque<QString> Answers;
  bool Failed = false;

  bool ExecuteFileDialog(QWidget*, const TFileDialogRequest&, QString&, int&) override {
    return Fail("a file dialog");
  }
  bool InputQuery(QWidget*, const QString&, const QString&, QString& value) override {
    if (Answers.empty()) return Fail("a prompt");
    value = Answers.front();
    Answers.pop_front();
    return true;
  }
  void ShowMessage(QWidget*, const QString& message) override { Fail(message); }
  bool ConfirmWarning(QWidget*, const QString&) override { return true; }
  void ShowError(QWidget*, const QString& message, const QString&) override { Fail(message); }
  void ShowAbout(QWidget*, const QString&, const QString&) override { Fail("the About box"); }

 private:
  bool Fail(const QString& what) {
    std::fprintf(stderr, "browser_jobs: unexpected %s\n", what.toLocal8Bit().constData());
    Failed = true;
    return false;
  }
};

TTreeNode* NodeAt(const TFrmMain& frm, const std::string& path) {
  for (TTreeNode* node : frm.TreeView->Nodes())
    if (TFrmMain::GetNodePath(node) == path) return node;
  std::fprintf(stderr, "browser_jobs: no node %s\n", path.c_str());
  std::exit(1);
}

// Runs the event loop until it has nothing left to do.
void Settle() {
  QEventLoop loop;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  const auto connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                           &loop, [&loop] { loop.quit(); });
  QTimer::singleShot(0, &loop, [] {});
  loop.exec();
  QObject::disconnect(connection);
}

// Runs the event loop for `ms` milliseconds.
void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double Ms(const QElapsedTimer& clock) {
  return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

int Pane(const QString& file, const QStringList& names) {
  TScript script;
  TFrmMain frm(script, {file});
  frm.show();
  Settle();
  // A timer that should fire every 10 ms, and how late it ever was.
  QElapsedTimer ticks;
  double lastTick = 0, late = 0;
  double selected = -1, laidOut = -1;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const double now = Ms(ticks);
    late = std::max(late, now - lastTick - 10);
    lastTick = now;
    if (selected >= 0 && laidOut < 0 && !frm.Memo1->LayingOut()) laidOut = now - selected;
  });
  for (const QString& name : names) {
    TTreeNode* node = NodeAt(frm, ToLocaleText(name));
    frm.TreeView->Select(nullptr);
    frm.Memo1->Clear();
    Settle();
    ticks.start();
    lastTick = 0;
    late = 0;
    selected = laidOut = -1;
    timer.start(10);
    RunFor(50);
    double shown = 0;
    QTimer::singleShot(0, &frm, [&] {
      QElapsedTimer clock;
      clock.start();
      selected = Ms(ticks);
      frm.TreeView->Select(node);
      frm.Memo1->viewport()->repaint();
      shown = Ms(clock);
    });
    // Until the whole text is laid out, and a little more.
    RunFor(200);
    for (int waited = 0; laidOut < 0 && waited < 30000; waited += 100) RunFor(100);
    RunFor(100);
    timer.stop();
    std::printf("stream=%s shown_ms=%.2f late_ms=%.2f laid_out_ms=%.2f rows=%d\n",
                name.toUtf8().constData(), shown, std::max(0.0, late), laidOut,
                frm.Memo1->RowCount());
    if (frm.Memo1->RowCount() == 0) {
      std::fprintf(stderr, "browser_jobs: the pane stayed empty for %s\n",
                   name.toUtf8().constData());
      return 1;
    }
  }
  return script.Failed ? 1 : 0;
}

int Commands(const QString& file, const std::string& storage, const std::string& stream) {
  TScript script;
  TFrmMain frm(script, {file});
  frm.show();
  Settle();
  // Each command is timed from the click (or the key that confirms a label) until the
  // event loop has nothing left to do: the tree is then shown anew, whatever the command
  // left for later (the label editor hands its text over in a posted event).
  QElapsedTimer clock;
  const auto timed = [&](const char* command, const std::function<void()>& act) {
    clock.start();
    act();
    Settle();
    std::printf("command=%s ms=%.2f nodes=%d\n", command, Ms(clock), frm.TreeView->NodeCount());
  };

  frm.TreeView->Select(nullptr);
  script.Answers = {"Bench storage"};
  timed("add-storage", [&] { frm.AddStorageBtn->click(); });

  frm.TreeView->Select(NodeAt(frm, storage));
  script.Answers = {"Bench stream", "Written by the benchmark"};
  timed("add-stream", [&] { frm.AddStreamBtn->click(); });

  // A rename as the user makes it: the label editor, a new name, Enter.
  TTreeNode* renamed = NodeAt(frm, storage + "\\" + stream);
  frm.TreeView->Select(renamed);
  frm.TreeView->edit(frm.TreeView->Model()->IndexOf(renamed));
  auto* editor = frm.TreeView->findChild<QLineEdit*>();
  if (editor == nullptr) {
    std::fprintf(stderr, "browser_jobs: no label editor opened\n");
    return 1;
  }
  editor->setText(editor->text() + "-renamed");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  timed("rename", [&] { QApplication::sendEvent(editor, &enter); });
  NodeAt(frm, storage + "\\" + stream + "-renamed");  // fails the job when it did not happen

  frm.TreeView->Select(NodeAt(frm, "Bench storage"));
  timed("destroy", [&] { frm.DestroyBtn->click(); });
  return script.Failed ? 1 : 0;
}

int Usage() {
  std::fputs(
      "usage: browser_jobs pane FILE NAME...\n"
      "       browser_jobs commands FILE STORAGE STREAM\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  UseConfiguredOrUtf8Locale();
  QApplication app(argc, argv);
  StgLibrary library;
  InitApplication(app);
  QStringList args;
  for (int i = 1; i < argc; ++i) args << FromLocaleText(argv[i]);
  if (args.size() >= 3 && args[0] == "pane") return Pane(args[1], args.mid(2));
  if (args.size() == 4 && args[0] == "commands")
    return Commands(args[1], ToLocaleText(args[2]), ToLocaleText(args[3]));
  return Usage();
}
