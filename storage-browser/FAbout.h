// The About box: the library's title, version and notice, a picture, and a button that opens
// the maker's web site in the system's browser.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;

// The maker's web address: the web button's hint and the address it opens.
inline constexpr const char kMakerWebAddress[] = "https://www.vintrel.example/";

class TFrmAbout : public QDialog {
  Q_OBJECT

 public:
  // Opens an address in the system's browser; the result tells whether it could.
  using UrlOpener = std::function<bool(const QUrl&)>;

  // Creates a fresh About box, fills "%s" in the version and notice captions with the
  // arguments as they stand, shows it modally and destroys it once it is closed. Each call
  // starts from the unformatted captions of a new form.
  static void ShowAboutBox(const QString& version, const QString& notice);

  // Replaces the way the web button opens the address (QDesktopServices by default); an
  // empty opener restores the default. Returns the previous one. Lets tests see the call
  // without starting a browser.
  static UrlOpener SetUrlOpener(UrlOpener opener);

  explicit TFrmAbout(QWidget* parent = nullptr);

  // Places the controls for their texts in the fonts at hand: the designed layout (246 x
  // 257 at 96 pixels per inch) where the texts fit in it; a label whose text is wider wraps
  // at the dialog's width and pushes what lies below it down, and buttons whose captions
  // need more room widen the dialog. Called again after the captions change.
  void ArrangeControls();

  // The controls, in the order the form declares them.
  QLabel* CopyrightLabel;
  QPushButton* Button1;
  QPushButton* CloseBtn;
  QLabel* Label2;
  QLabel* VersionLabel;
  QFrame* Panel1;
  QLabel* Image1;
  QFrame* Bevel1;

 private:
  void Button1Click();
};
