// Program entry of the Structured Storage Demo.
//
// Order: the application object, then the storage library's start-up, the title, the main
// window, the event loop. At the end the window goes first, and with it the root storage
// object, so every service handle is released before the library shuts down.
//
// A developer option, --screenshot=FILE (first on the command line, not counted as an
// argument), saves a picture of the window to FILE once it is shown and ends the program;
// --select=PATH after it selects the node with that node path first. tools/screenshot.sh
// uses them. Another, --report-idle (first on the command line), prints the line
// "idle rss_kib=R peak_kib=P" (resident memory now and at its peak) when the event loop
// first has nothing left to do after the window is shown, and ends the program: the
// benchmarks time a start to that line.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "Dialogs.h"
#include "FMain.h"
#include "LocaleText.h"
#include "storage-library/errors.h"

namespace {

bool TakeFlag(QStringList& arguments, const QString& name) {
  if (arguments.isEmpty() || arguments.first() != name) return false;
  arguments.removeFirst();
  return true;
}

// The value of a field of /proc/self/status, in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long StatusKib(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  const QByteArray prefix = QByteArray(field) + ':';
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(prefix))
      return line.mid(prefix.size()).trimmed().split(' ').first().toLong();
  return -1;
}

void ReportWhenIdle(QApplication& app) {
  auto* dispatcher = QAbstractEventDispatcher::instance();
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(
      dispatcher, &QAbstractEventDispatcher::aboutToBlock, &app, [&app, connection] {
        QObject::disconnect(*connection);
        std::printf("idle rss_kib=%ld peak_kib=%ld\n", StatusKib("VmRSS"), StatusKib("VmHWM"));
        std::fflush(stdout);
        app.quit();
      });
}

QString TakeOption(QStringList& arguments, const QString& name) {
  const QString prefix = name + QLatin1Char('=');
  if (arguments.isEmpty() || !arguments.first().startsWith(prefix)) return QString();
  return arguments.takeFirst().mid(prefix.size());
}

void ScheduleScreenshot(TFrmMain& window, const QString& file, const QString& select) {
  QTimer::singleShot(700, &window, [&window, file, select] {
    if (!select.isEmpty()) {
      for (TTreeNode* node : window.TreeView->Nodes()) {
        if (FromLocaleText(TFrmMain::GetNodePath(node)) == select) {
          window.TreeView->Select(node);
          break;
        }
      }
    }
    QTimer::singleShot(300, &window, [&window, file] {
      QPixmap shot;
      if (QScreen* screen = window.screen()) shot = screen->grabWindow(window.winId());
      if (shot.isNull()) shot = window.grab();
      shot.save(file);
      window.close();
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  UseConfiguredOrUtf8Locale();
  QApplication app(argc, argv);
  StgLibrary library;
  InitApplication(app);
  // Lets the desktop match the window to the installed entry (and its icon) on Wayland too.
  QGuiApplication::setDesktopFileName(QStringLiteral("storage-browser"));

  // The arguments as the locale's bytes (Qt has taken its own options out of argv), so that
  // a path reaches the library exactly as it was given.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << FromLocaleText(argv[i]);
  const bool reportIdle = TakeFlag(arguments, QStringLiteral("--report-idle"));
  const QString screenshot = TakeOption(arguments, QStringLiteral("--screenshot"));
  const QString select =
      screenshot.isEmpty() ? QString() : TakeOption(arguments, QStringLiteral("--select"));

  TQtDialogs dialogs;
  {
    TFrmMain window(dialogs, arguments);
    FrmMain = &window;
    window.show();
    if (!screenshot.isEmpty()) ScheduleScreenshot(window, screenshot, select);
    if (reportIdle) ReportWhenIdle(app);
    app.exec();
    FrmMain = nullptr;
  }  // the window, and with it the root, goes before the library shuts down
  return 0;
}
