// The About box: its captions formatted from a fresh form each time, the picture, the keys
// that close it, and the web button going through the opener seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <vector>

#include "FAbout.h"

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
    EXPECT_EQ(form.size(), QSize(246, 257));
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

}  // namespace
