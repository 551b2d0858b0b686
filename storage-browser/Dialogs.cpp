/*
 * Builds each modal dialog on the stack, runs it with exec() and turns the outcome into a return
 * value. Where a call has output parameters, they are written only after the user accepts, so a
 * cancelled dialog leaves the caller's variables alone. The message boxes pass their text through
 * WithBreakOpportunities and show it as plain text.
 */
#include "Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "FAbout.h"

namespace {

// InitApplication sets this name, so it has to run before a box is shown for the caption to be
// right.
QString ApplicationTitle() {
  return QCoreApplication::applicationName();
}

}  // namespace

// Copies the text while `run` counts the characters since the last space or inserted break. With
// longestRun 3, "abcdef" gets one break, before the "d".
QString WithBreakOpportunities(const QString& text, int longestRun) {
  constexpr QChar kBreak(0x200B);
  QString out;
  out.reserve(text.size() + text.size() / 8);
  int run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Never between the halves of a surrogate pair, nor before a space (a break anyway).
    if (run >= longestRun && !c.isLowSurrogate() && !c.isSpace()) {
      out += kBreak;
      run = 0;
    }
    out += c;
    run = c.isSpace() ? 0 : run + 1;
    // The break goes after the separator, which therefore stays at the end of its line. Resetting
    // `run` prevents a second break right behind it.
    if (c == u'/' || c == u'\\') {
      out += kBreak;
      run = 0;
    }
  }
  return out;
}

bool TQtDialogs::ExecuteFileDialog(QWidget* owner, const TFileDialogRequest& request, QString& path,
                                   int& filterIndex) {
  QFileDialog dialog(owner, request.Title);
  // Qt's own dialog, never the desktop's: a native one (GTK's, the portal's) adds every file
  // chosen to the user's recent files, and the program writes nothing but compound files.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(request.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(request.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // Qt's option is the negative of the request's flag, hence the inversion.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.OverwritePrompt);
  dialog.setNameFilters(request.Filters);
  // The filters must already be set, and an index outside the list leaves the dialog's own initial
  // choice.
  if (request.FilterIndex >= 0 && request.FilterIndex < request.Filters.size())
    dialog.selectNameFilter(request.Filters[request.FilterIndex]);
  if (!request.FileName.isEmpty()) dialog.selectFile(request.FileName);
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  path = chosen.first();
  // Qt reports the filter as text, so it is looked up in the request again. If two filters were
  // equal, the first one's index would be returned.
  const qsizetype index = request.Filters.indexOf(dialog.selectedNameFilter());
  if (index >= 0) filterIndex = static_cast<int>(index);
  return true;
}

bool TQtDialogs::InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                            QString& value) {
  QDialog dialog(owner);
  dialog.setWindowTitle(caption);
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(prompt, &dialog);
  auto* edit = new QLineEdit(&dialog);
  // Set before the text, so that an initial value that is too long is cut to the limit as well.
  edit->setMaxLength(kPromptMaxLength);
  edit->setText(value);
  edit->selectAll();
  edit->setMinimumWidth(260);
  label->setBuddy(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(label);
  layout->addWidget(edit);
  layout->addWidget(buttons);
  // The size hint is complete only once all widgets are in the layout, so this must follow the
  // addWidget calls.
  dialog.setFixedSize(dialog.sizeHint());
  edit->setFocus();
  if (dialog.exec() != QDialog::Accepted) return false;
  value = edit->text();
  return true;
}

void TQtDialogs::ShowMessage(QWidget* owner, const QString& message) {
  QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), WithBreakOpportunities(message),
                  QMessageBox::Ok, owner);
  // Without this Qt guesses the format, and a name containing tags could be rendered as rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TQtDialogs::ConfirmWarning(QWidget* owner, const QString& message) {
  QMessageBox box(QMessageBox::Warning, QObject::tr("Warning"), WithBreakOpportunities(message),
                  QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Yes);
  // Esc or closing the box then counts as No, although Yes is the default for Enter.
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void TQtDialogs::ShowError(QWidget* owner, const QString& message, const QString& detail) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle(), WithBreakOpportunities(message),
                  QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  if (!detail.isEmpty()) box.setInformativeText(WithBreakOpportunities(detail));
  box.exec();
}

void TQtDialogs::ShowAbout(QWidget* owner, const QString& version, const QString& notice) {
  (void)owner;  // the About box centres itself on the screen and has no owner of ours
  TFrmAbout::ShowAboutBox(version, notice);
}
