// The modal dialogs of the main window behind one small interface: the file dialogs, the
// one-line prompt, the message, warning and error boxes and the About box. The window never
// opens a dialog itself; it asks a TDialogs, so that tests can script the answers and read
// what was shown, while the program uses TQtDialogs.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// What a file dialog is asked to show.
struct TFileDialogRequest {
  bool Save = false;             // a save dialog (else an open dialog)
  QString Title;                 // the dialog's caption
  QStringList Filters;           // in Qt's form, "Description (patterns)"
  int FilterIndex = 0;           // 0-based: the filter selected when the dialog opens
  QString FileName;              // the file name proposed (empty: none)
  bool OverwritePrompt = false;  // a save dialog asks before it picks an existing file
};

// The answers a dialog gives. Every call is modal and returns when the dialog is closed.
class TDialogs {
 public:
  virtual ~TDialogs() = default;

  // Runs a file dialog. On confirmation returns true with the full path chosen in `path`
  // and the 0-based index of the filter in use in `filterIndex`; on cancellation returns
  // false and leaves both unchanged.
  virtual bool ExecuteFileDialog(QWidget* owner, const TFileDialogRequest& request, QString& path,
                                 int& filterIndex) = 0;
  // A prompt: `caption`, the label `prompt`, one single-line entry holding `value` all
  // selected (at most 255 characters), OK and Cancel. OK returns true with the entry's text
  // in `value`; Cancel or closing returns false and leaves `value` unchanged.
  virtual bool InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                          QString& value) = 0;
  // A message box with no icon and one OK button, captioned with the application's title.
  virtual void ShowMessage(QWidget* owner, const QString& message) = 0;
  // A warning box with Yes (default) and No (Esc); true only when Yes was pressed.
  virtual bool ConfirmWarning(QWidget* owner, const QString& message) = 0;
  // The error box for a failure that left an event handler: an error icon, one OK button,
  // captioned with the application's title. `message` is shown as given; `detail`, when
  // not empty, below it (which file a failure was met in).
  virtual void ShowError(QWidget* owner, const QString& message, const QString& detail) = 0;
  // The About box with the library's version and notice.
  virtual void ShowAbout(QWidget* owner, const QString& version, const QString& notice) = 0;
};

// The real dialogs: QFileDialog, a prompt dialog of our own, QMessageBox and TFrmAbout. The
// boxes wrap a long name or path (which has no space to wrap at) within their width.
class TQtDialogs : public TDialogs {
 public:
  bool ExecuteFileDialog(QWidget* owner, const TFileDialogRequest& request, QString& path,
                         int& filterIndex) override;
  bool InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                  QString& value) override;
  void ShowMessage(QWidget* owner, const QString& message) override;
  bool ConfirmWarning(QWidget* owner, const QString& message) override;
  void ShowError(QWidget* owner, const QString& message, const QString& detail) override;
  void ShowAbout(QWidget* owner, const QString& version, const QString& notice) override;
};

// The longest text a prompt's entry accepts.
inline constexpr int kPromptMaxLength = 255;

// `text` with a zero-width space (U+200B), where a line may break, after every slash and
// backslash and within every run of more than `longestRun` characters without a space, so
// that a message box can wrap a long name or path. What the user reads is unchanged.
QString WithBreakOpportunities(const QString& text, int longestRun = 30);
