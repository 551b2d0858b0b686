// TFileDlg: one file dialog of the main window (OpenDlg, SaveDlg) with the state it keeps
// between runs: the last file confirmed and the filter that was in use.
#pragma once

#include <QString>
#include <QStringList>

#include "Dialogs.h"

class QWidget;

class TFileDlg {
 public:
  enum TKind { dkOpen, dkSave };

  // `filter` is a list of description and pattern pairs separated by vertical bars, as in
  // "Word documents (*.doc)|*.doc|All Files (*.*)|*". The first run proposes no file and
  // the first pair.
  TFileDlg(TKind kind, QString title, const QString& filter, bool overwritePrompt);

  // Runs the dialog through `dialogs`. A confirmed run returns true and leaves the full
  // path chosen in FileName and the pair in use in FilterIndex, which the next run starts
  // with; a cancelled run returns false and changes neither.
  bool Execute(QWidget* owner, TDialogs& dialogs);

  // The pairs in Qt's form ("Description (patterns)"): a description that already ends in
  // its own patterns in parentheses stays as it is; any other gets them appended, so that
  // "All Files (*.*)" with the pattern "*" matches names without a dot too.
  static QStringList QtFilters(const QString& filter);

  TKind Kind;
  QString Title;
  QString Filter;
  bool OverwritePrompt;
  QString FileName;     // empty until a run is confirmed
  int FilterIndex = 1;  // 1-based, as the pairs are counted
};
