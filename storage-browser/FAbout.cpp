#include "FAbout.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <mutex>

// The picture lives in a resource file compiled into a static library; nothing references
// it, so the linker would leave it out unless it is registered by name.
static void RegisterAboutResources() {
  Q_INIT_RESOURCE(about);
}

namespace {

constexpr int kClientWidth = 246;
constexpr int kClientHeight = 257;

// The maker's lines below the notice; the notice takes the place of "%s".
constexpr char kCopyrightCaption[] =
    "%s\n"
    "Vintrel Software\n"
    "All rights reserved.";

bool OpenWithDesktop(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

TFrmAbout::UrlOpener& CurrentOpener() {
  static TFrmAbout::UrlOpener opener = OpenWithDesktop;
  return opener;
}

// Puts `argument` in place of the first "%s", exactly as it stands: a "%" inside it is text.
QString FormatCaption(const QString& format, const QString& argument) {
  QString result = format;
  const qsizetype at = result.indexOf(u"%s");
  if (at >= 0) result.replace(at, 2, argument);
  return result;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  // Captions are shown as they stand, never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QPushButton* MakeButton(QWidget* parent, const QString& text, const QRect& geometry) {
  auto* button = new QPushButton(text, parent);
  // The designed width, unless the caption needs more in the font at hand: a clipped
  // caption reads worse than a slightly wider button.
  const int caption = button->fontMetrics().horizontalAdvance(QString(text).remove(u'&'));
  QRect fitted = geometry;
  fitted.setWidth(std::max(geometry.width(), caption + 16));
  button->setGeometry(fitted);
  return button;
}

}  // namespace

TFrmAbout::UrlOpener TFrmAbout::SetUrlOpener(UrlOpener opener) {
  UrlOpener previous = std::move(CurrentOpener());
  CurrentOpener() = opener ? std::move(opener) : UrlOpener(OpenWithDesktop);
  return previous;
}

TFrmAbout::TFrmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  static std::once_flag resources;
  std::call_once(resources, RegisterAboutResources);

  setWindowTitle("About");
  setFixedSize(kClientWidth, kClientHeight);
  QFont face("MS Sans Serif");
  face.setStyleHint(QFont::SansSerif);
  face.setPixelSize(11);
  setFont(face);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);

  // Created in tab order: the web button first, then Close.
  Button1 = MakeButton(this, "&Visit our web site", QRect(8, 228, 93, 23));
  Button1->setToolTip(QString::fromLatin1(kMakerWebAddress));
  CloseBtn = MakeButton(this, "Close", QRect(162, 228, 75, 23));
  CloseBtn->setDefault(true);

  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setLineWidth(2);
  Panel1->setGeometry(41, 7, 164, 124);
  Image1 = new QLabel(Panel1);
  Image1->setPixmap(QPixmap(":/about/about.png"));
  Image1->setGeometry(Panel1->contentsRect());

  Bevel1 = new QFrame(this);
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->setGeometry(-1, 138, 253, 2);

  Label2 = MakeLabel(this, "Structured Storage Library", 8, 148);
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  Label2->adjustSize();
  VersionLabel = MakeLabel(this, "Version %s", 8, 160);
  CopyrightLabel = MakeLabel(this, kCopyrightCaption, 8, 180);

  setTabOrder(Button1, CloseBtn);
  connect(Button1, &QPushButton::clicked, this, &TFrmAbout::Button1Click);
  connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
  CloseBtn->setFocus();
}

void TFrmAbout::Button1Click() {
  // Whether a browser could be started is not reported; the box stays open either way.
  (void)CurrentOpener()(QUrl(QString::fromLatin1(kMakerWebAddress)));
}

void TFrmAbout::ShowAboutBox(const QString& version, const QString& notice) {
  // A fresh form each time, destroyed on every path when this returns.
  TFrmAbout form(QApplication::activeWindow());
  form.VersionLabel->setText(FormatCaption(form.VersionLabel->text(), version));
  form.VersionLabel->adjustSize();
  form.CopyrightLabel->setText(FormatCaption(form.CopyrightLabel->text(), notice));
  form.CopyrightLabel->adjustSize();
  if (const QScreen* screen = form.screen()) {
    QRect frame(QPoint(), form.size());
    frame.moveCenter(screen->availableGeometry().center());
    form.move(frame.topLeft());
  }
  form.exec();
}
