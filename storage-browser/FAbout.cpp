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

// The design: left edges and tops of the labels, the buttons' row and sizes, the margins.
constexpr int kMargin = 8;
constexpr int kRightMargin = 9;
constexpr int kBottomMargin = 6;
constexpr int kTitleTop = 148;
constexpr int kVersionTop = 160;
constexpr int kCopyrightTop = 180;
constexpr int kButtonsTop = 228;
constexpr QSize kWebButton(93, 23);
constexpr QSize kCloseButton(75, 23);
constexpr QSize kPanel(164, 124);
constexpr int kPanelTop = 7;
constexpr int kBevelTop = 138;

QLabel* MakeLabel(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  // Captions are shown as they stand, never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// The designed size, unless the caption needs more in the font at hand: a clipped caption
// reads worse than a slightly wider button.
QSize ButtonSize(const QPushButton* button, QSize designed) {
  const QString caption = QString(button->text()).remove(u'&');
  const int needed = button->fontMetrics().horizontalAdvance(caption) + 16;
  return QSize(std::max(designed.width(), needed),
               std::max(designed.height(), button->fontMetrics().height() + 10));
}

// Places a label at `top` across `width`, as tall as its text wrapped as the label draws it
// (at least one line of the design); returns the top of what may follow it.
int PlaceLabel(QLabel* label, int top, int width) {
  const QRect text = label->fontMetrics().boundingRect(
      QRect(0, 0, width, 100000), Qt::TextWordWrap | label->alignment(), label->text());
  const int height = std::max(13, text.height());
  label->setGeometry(kMargin, top, width, height);
  return top + height;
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
  QFont face("MS Sans Serif");
  face.setStyleHint(QFont::SansSerif);
  face.setPixelSize(11);
  setFont(face);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);

  // Created in tab order: the web button first, then Close.
  Button1 = new QPushButton("&Visit our web site", this);
  Button1->setToolTip(QString::fromLatin1(kMakerWebAddress));
  CloseBtn = new QPushButton("Close", this);
  CloseBtn->setDefault(true);

  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setLineWidth(2);
  Panel1->resize(kPanel);
  Image1 = new QLabel(Panel1);
  Image1->setPixmap(QPixmap(":/about/about.png"));
  Image1->setGeometry(Panel1->contentsRect());

  Bevel1 = new QFrame(this);
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);

  Label2 = MakeLabel(this, "Structured Storage Library");
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  VersionLabel = MakeLabel(this, "Version %s");
  CopyrightLabel = MakeLabel(this, kCopyrightCaption);
  ArrangeControls();

  setTabOrder(Button1, CloseBtn);
  connect(Button1, &QPushButton::clicked, this, &TFrmAbout::Button1Click);
  connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
  CloseBtn->setFocus();
}

void TFrmAbout::ArrangeControls() {
  const QSize web = ButtonSize(Button1, kWebButton);
  const QSize close = ButtonSize(CloseBtn, kCloseButton);
  const int width =
      std::max(kClientWidth, kMargin + web.width() + kMargin + close.width() + kRightMargin);
  Panel1->move((width - kPanel.width()) / 2, kPanelTop);
  Bevel1->setGeometry(-1, kBevelTop, width + 7, 2);

  const int labelWidth = width - 2 * kMargin;
  int next = PlaceLabel(Label2, kTitleTop, labelWidth);
  next = PlaceLabel(VersionLabel, std::max(kVersionTop, next), labelWidth);
  // The design leaves a gap of 7 between the version and the copyright lines.
  next = PlaceLabel(CopyrightLabel, std::max(kCopyrightTop, next + 7), labelWidth);

  const int buttonsTop = std::max(kButtonsTop, next + 9);
  Button1->setGeometry(QRect(QPoint(kMargin, buttonsTop), web));
  CloseBtn->setGeometry(QRect(QPoint(width - kRightMargin - close.width(), buttonsTop), close));
  const int height =
      std::max(kClientHeight, buttonsTop + std::max(web.height(), close.height()) + kBottomMargin);
  setFixedSize(width, height);
}

void TFrmAbout::Button1Click() {
  // Whether a browser could be started is not reported; the box stays open either way.
  (void)CurrentOpener()(QUrl(QString::fromLatin1(kMakerWebAddress)));
}

void TFrmAbout::ShowAboutBox(const QString& version, const QString& notice) {
  // A fresh form each time, destroyed on every path when this returns.
  TFrmAbout form(QApplication::activeWindow());
  form.VersionLabel->setText(FormatCaption(form.VersionLabel->text(), version));
  form.CopyrightLabel->setText(FormatCaption(form.CopyrightLabel->text(), notice));
  form.ArrangeControls();
  if (const QScreen* screen = form.screen()) {
    QRect frame(QPoint(), form.size());
    frame.moveCenter(screen->availableGeometry().center());
    form.move(frame.topLeft());
  }
  form.exec();
}
