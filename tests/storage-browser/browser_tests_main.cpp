// The browser tests' runner: Qt's offscreen platform unless another is asked for, the
// locale of the environment (as the program takes it), one QApplication set up as the
// program's, and the storage library started for the whole run. With STG_TEST_CHILD set it
// runs that child routine (test_child.h) instead of the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdio>

#include "FMain.h"
#include "storage-library/errors.h"
#include "test_child.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  InitApplication(app);
  StgLibrary library;
  const QByteArray child = qgetenv(kTestChildVariable);
  if (!child.isEmpty()) {
    const auto routine = ChildRoutines().find(child.toStdString());
    if (routine == ChildRoutines().end()) {
      std::fprintf(stderr, "no child routine %s\n", child.constData());
      return 2;
    }
    return routine->second();
  }
  return RUN_ALL_TESTS();
}
