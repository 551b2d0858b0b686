// Routines of the tests' runner that run in a child process: the runner is started again
// with STG_TEST_CHILD naming one, and runs that routine instead of the tests (after the same
// start-up: the application object, InitApplication, the storage library). A test starts
// one where the process itself must differ: a fresh HOME, another user, another DPI.
//
// A routine returns the child's exit code (0: all went as expected) and says what went
// wrong on its standard error.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <string>

using TChildRoutine = std::function<int()>;

inline std::map<std::string, TChildRoutine>& ChildRoutines() {
  static std::map<std::string, TChildRoutine> routines;
  return routines;
}

inline bool RegisterChildRoutine(const char* name, TChildRoutine routine) {
  ChildRoutines()[name] = std::move(routine);
  return true;
}

// Defines a routine: TEST_CHILD(Name) { ...; return 0; }
#define TEST_CHILD(name)                                     \
  static int name##ChildRoutine();                           \
  [[maybe_unused]] static const bool name##ChildRegistered = \
      RegisterChildRoutine(#name, name##ChildRoutine);       \
  static int name##ChildRoutine()

// The variable that names the routine to run.
inline constexpr char kTestChildVariable[] = "STG_TEST_CHILD";

struct TChildResult {
  int ExitCode = -1;  // -1: it did not start or did not end normally
  QString Output;     // standard output and error together
};

// Runs the routine `name` in a child: this runner with `environment` (the variable naming
// the routine is added), waiting at most two minutes. `modifier` runs in the child between
// fork and exec (say, to give up the superuser's rights). With a `wrapper` (a program and
// its arguments), that program is started instead, with the runner's path as its last
// argument.
inline TChildResult RunChild(const QString& name, QProcessEnvironment environment,
                             const std::function<void()>& modifier = {}, QStringList wrapper = {}) {
  environment.insert(QString::fromLatin1(kTestChildVariable), name);
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  if (modifier) child.setChildProcessModifier(modifier);
  wrapper << QCoreApplication::applicationFilePath();
  const QString program = wrapper.takeFirst();
  child.start(program, wrapper);
  TChildResult result;
  if (!child.waitForStarted(30000)) {
    result.Output = child.errorString();
    return result;
  }
  child.waitForFinished(120000);
  result.Output = QString::fromLocal8Bit(child.readAll());
  if (child.exitStatus() == QProcess::NormalExit) result.ExitCode = child.exitCode();
  return result;
}
