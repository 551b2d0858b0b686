// The About box: its captions formatted from a fresh form each time, the picture, the keys
// that close it, and the web button going through the opener seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <sstream>
#include <vector>

#include "FAbout.h"
#include "FMain.h"
#include "test_child.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace {

// Runs `body` on the About box while ShowAboutBox holds it modal. Returns whether the box
// was found; a box that `body` leaves open is closed so the test cannot hang.
bool WhileShown(const QString& version, const QString& notice,
                const std::function<void(TFrmAbout&)>& body) {
  bool found = false;
  QTimer::singleShot(0, qApp, [&] {
    auto* form = qobject_cast<TFrmAbout*>(QApplication::activeModalWidget());
    if (form == nullptr) return;
    found = true;
    body(*form);
    if (form->isVisible()) {
      ADD_FAILURE() << "the About box is still open";
      form->reject();
    }
  });
  TFrmAbout::ShowAboutBox(version, notice);
  return found;
}

void Press(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
}

class AboutTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(qApp, nullptr) << "the runner must create a QApplication"; }
};

TEST_F(AboutTest, CaptionsAreFormattedWithTheArgumentsAsTheyStand) {
  const QString notice = "Copyright 100% <b>Vintrel</b> %s %d";
  ASSERT_TRUE(WhileShown("1.2e", notice, [&](TFrmAbout& form) {
    EXPECT_EQ(form.windowTitle(), "About");
    EXPECT_EQ(form.Label2->text(), "Structured Storage Library");
    EXPECT_TRUE(form.Label2->font().bold());
    EXPECT_EQ(form.VersionLabel->text(), "Version 1.2e");
    const QStringList lines = form.CopyrightLabel->text().split(u'\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], notice);
    EXPECT_EQ(form.CopyrightLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(form.Button1->text(), "&Visit our web site");
    EXPECT_EQ(form.Button1->toolTip(), kMakerWebAddress);
    EXPECT_EQ(form.CloseBtn->text(), "Close");
    EXPECT_TRUE(form.CloseBtn->isDefault());
    // The designed size, or taller where the notice needs more lines.
    EXPECT_EQ(form.width(), 246);
    EXPECT_GE(form.height(), 257);
    // The picture comes from the resources linked into the browser.
    EXPECT_EQ(form.Image1->pixmap().size(), QSize(160, 120));
    form.CloseBtn->click();
  }));
}

TEST_F(AboutTest, EachOpeningStartsFromTheUnformattedCaptions) {
  std::vector<QString> versions;
  std::vector<QString> notices;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WhileShown("1.2e", "Notice", [&](TFrmAbout& form) {
      versions.push_back(form.VersionLabel->text());
      notices.push_back(form.CopyrightLabel->text());
      form.CloseBtn->click();
    }));
  }
  EXPECT_EQ(versions, (std::vector<QString>{"Version 1.2e", "Version 1.2e"}));
  EXPECT_EQ(notices[0], notices[1]);
}

TEST_F(AboutTest, EnterOnCloseAndEscapeAnywhereCloseIt) {
  ASSERT_TRUE(WhileShown("1.2e", "", [](TFrmAbout& form) {
    EXPECT_EQ(form.focusWidget(), form.CloseBtn);
    Press(form.CloseBtn, Qt::Key_Return);
  }));
  ASSERT_TRUE(WhileShown("1.2e", "", [](TFrmAbout& form) {
    form.Button1->setFocus();
    Press(form.Button1, Qt::Key_Escape);
  }));
}

TEST_F(AboutTest, WebButtonOpensTheMakersAddressAndKeepsTheBoxOpen) {
  std::vector<QUrl> opened;
  // The opener fails, as it does where no browser is installed: nothing is reported.
  TFrmAbout::UrlOpener previous = TFrmAbout::SetUrlOpener([&](const QUrl& url) {
    opened.push_back(url);
    return false;
  });
  ASSERT_TRUE(WhileShown("1.2e", "", [&](TFrmAbout& form) {
    form.Button1->click();
    EXPECT_TRUE(form.isVisible());
    form.CloseBtn->click();
  }));
  TFrmAbout::SetUrlOpener(previous);
  EXPECT_EQ(opened, (std::vector<QUrl>{QUrl(kMakerWebAddress)}));
}

// Whether every control of the About box shows its whole text: each label's text, wrapped
// at the label's width, fits in the label; each button's caption fits in the button; no
// control sticks out of the dialog or overlaps another. One line per fault on the returned
// text; empty when there is none.
std::string LayoutFaults(const TFrmAbout& form) {
  std::ostringstream faults;
  const QRect client = form.rect();
  const std::vector<std::pair<const char*, QWidget*>> controls = {
      {"Label2", form.Label2},
      {"VersionLabel", form.VersionLabel},
      {"CopyrightLabel", form.CopyrightLabel},
      {"Button1", form.Button1},
      {"CloseBtn", form.CloseBtn},
      {"Panel1", form.Panel1}};
  for (const auto& [name, control] : controls) {
    const QRect box = control->geometry();
    if (!client.contains(box))
      faults << name << " lies outside the dialog: " << box.x() << "," << box.y() << " "
             << box.width() << "x" << box.height() << "\n";
    for (const auto& [other, second] : controls)
      if (second != control && std::string(name) < other && box.intersects(second->geometry()))
        faults << name << " overlaps " << other << "\n";
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
      const QRect room = label->contentsRect();
      const QRect needed = label->fontMetrics().boundingRect(
          QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | label->alignment(), label->text());
      if (needed.width() > room.width() || needed.height() > room.height())
        faults << name << " needs " << needed.width() << "x" << needed.height() << " and has "
               << room.width() << "x" << room.height() << "\n";
    }
    if (const auto* button = qobject_cast<const QPushButton*>(control)) {
      const int caption =
          button->fontMetrics().horizontalAdvance(QString(button->text()).remove(u'&'));
      if (caption > button->width() - 8) faults << name << " cuts its caption\n";
    }
  }
  return faults.str();
}

// Shows the About box with the program's own texts, and then with a notice far longer than
// the dialog is wide, and prints the faults of each.
TEST_CHILD(AboutLayout) {
  const QString longNotice =
      "Object access to compound files for Vintrel applications, with every storage and "
      "stream of a file reachable by its path.";
  int shown = 0;
  for (const QString& notice : {QString::fromUtf8(kLibraryNotice), longNotice}) {
    WhileShown(kLibraryVersion, notice, [&](TFrmAbout& form) {
      ++shown;
      std::fputs(LayoutFaults(form).c_str(), stdout);
      form.CloseBtn->click();
    });
  }
  return shown == 2 ? 0 : 1;
}

// A default desktop at 96 and at 144 pixels per inch: Qt scales the whole dialog (a device
// pixel ratio of 1.5), or only the fonts given in points (a font DPI of 144).
TEST_F(AboutTest, EveryLineShowsInFullAt96And144Dpi) {
  const std::pair<const char*, const char*> desktops[] = {
      {"QT_FONT_DPI", "96"}, {"QT_SCALE_FACTOR", "1.5"}, {"QT_FONT_DPI", "144"}};
  for (const auto& [variable, value] : desktops) {
    SCOPED_TRACE(std::string(variable) + "=" + value);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, value);
    const TChildResult child = RunChild("AboutLayout", environment);
    EXPECT_EQ(child.ExitCode, 0);
    QStringList faults;
    for (const QString& line : child.Output.split(u'\n', Qt::SkipEmptyParts))
      if (!line.startsWith("QStandardPaths:") && !line.contains("propagateSizeHints"))
        faults << line;
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
  }
}

}  // namespace
