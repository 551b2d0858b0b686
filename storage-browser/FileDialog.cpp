/*
 * Turns the bar-separated filter list and the state of the last confirmed run into one dialog
 * request, and takes the answer back only on confirmation.
 */
#include "FileDialog.h"

#include <utility>

TFileDlg::TFileDlg(TKind kind, QString title, const QString& filter, bool overwritePrompt)
    : Kind(kind), Title(std::move(title)), Filter(filter), OverwritePrompt(overwritePrompt) {}

QStringList TFileDlg::QtFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList result;
  // A last part without a partner is dropped: "A|*.a|B" splits into three parts and gives one
  // pair. An empty filter gives none.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    // Several patterns of one pair are separated by ';' here and by spaces in Qt's form.
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    const QString own = QStringLiteral("(%1)").arg(patterns);
    if (description.trimmed().endsWith(own))
      result << description;
    else
      result << QStringLiteral("%1 %2").arg(description, own);
  }
  return result;
}

bool TFileDlg::Execute(QWidget* owner, TDialogs& dialogs) {
  TFileDialogRequest request;
  request.Save = Kind == dkSave;
  request.Title = Title;
  request.Filters = QtFilters(Filter);
  request.FilterIndex = FilterIndex - 1;
  if (request.FilterIndex < 0 || request.FilterIndex >= request.Filters.size())
    request.FilterIndex = 0;
  request.FileName = FileName;
  request.OverwritePrompt = OverwritePrompt && request.Save;

  // The dialog writes to copies, so that a cancelled run leaves the fields alone.
  QString path = FileName;
  int index = request.FilterIndex;
  if (!dialogs.ExecuteFileDialog(owner, request, path, index)) return false;
  FileName = path;
  // An index outside the list keeps the filter of the run before.
  if (index >= 0 && index < request.Filters.size()) FilterIndex = index + 1;
  return true;
}
