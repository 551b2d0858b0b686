#include "Application.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QString>
#include <mutex>

// The icon's pictures live in a resource file compiled into a static library; nothing
// references them, so the linker would leave them out unless they are registered by name.
static void RegisterIconResources() {
  Q_INIT_RESOURCE(icon);
}

void InitApplication(QApplication& app) {
  // Only the name: a display name would be appended to every window's caption.
  app.setApplicationName(QString::fromUtf8(kApplicationTitle));

  for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));

  static std::once_flag resources;
  std::call_once(resources, RegisterIconResources);
  QIcon builtIn;
  for (const int size : {16, 32, 48, 64, 128, 256})
    builtIn.addFile(QStringLiteral(":/icon/storage-browser-%1.png").arg(size), QSize(size, size));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("storage-browser"), builtIn));
}
