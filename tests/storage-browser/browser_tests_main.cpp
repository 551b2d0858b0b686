// The browser tests' runner: Qt's offscreen platform unless another is asked for, the
// locale of the environment (as the program takes it), one QApplication titled as the
// program's, and the storage library started for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>

#include "FMain.h"
#include "storage-library/errors.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  InitApplication(app);
  StgLibrary library;
  return RUN_ALL_TESTS();
}
