// Keyboard use of the screens: where the focus goes, what shows it and what Space and Enter do.
#include <QLineEdit>
#include <functional>

#include "screens/home_screen.h"
#include "screens/import_dialog.h"
#include "screens/settings_panel.h"
#include "screens/widgets/focus_ring.h"
#include "ui_fixture.h"

namespace tessaril::app {
namespace {

using testing::waitUntil;

class KeyboardTest : public testing::HomeTest {
 protected:
  QWidget* focus() const { return window->focusWidget(); }
  QList<ModalSheet*> openSheets() const {
    QList<ModalSheet*> open;
    for (ModalSheet* sheet : window->findChildren<ModalSheet*>(Qt::FindDirectChildrenOnly)) {
      if (sheet->isVisible()) open << sheet;
    }
    return open;
  }
  // Presses `button` from the keyboard: Tab lands on it, Space presses it.
  void pressByKeyboard(QWidget* button) {
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
  }
};

TEST_F(KeyboardTest, TabStaysInsideAnOpenSheetAndEscReturnsTheFocus) {
  for (Button* opener : {home->importButton(), home->settingsButton()}) {
    SCOPED_TRACE(opener == home->importButton() ? "import dialog" : "settings panel");
    pressByKeyboard(opener);
    ASSERT_EQ(openSheets().size(), 1);
    ModalSheet* sheet = openSheets().front();
    const QList<QWidget*> chain = sheet->focusChain();
    ASSERT_GE(chain.size(), 3);
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
      QList<QWidget*> visited;
      for (int i = 0; i < 2 * chain.size(); ++i) {
        QTest::keyClick(focus(), key);
        ASSERT_TRUE(sheet->isAncestorOf(focus())) << focus()->metaObject()->className();
        if (!visited.contains(focus())) visited << focus();
      }
      EXPECT_EQ(visited.size(), chain.size());  // every control of the sheet, and only those
    }
    QTest::keyClick(focus(), Qt::Key_Escape);
    EXPECT_TRUE(openSheets().isEmpty());
    EXPECT_EQ(focus(), opener);
  }
}

TEST_F(KeyboardTest, TabTabSpaceInTheImportDialogOpensNoSecondDialog) {
  pressByKeyboard(home->importButton());
  auto* dialog = qobject_cast<ImportDialog*>(openSheets().value(0));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(focus(), dialog->emailEdit());
  QTest::keyClick(focus(), Qt::Key_Tab);
  QTest::keyClick(focus(), Qt::Key_Tab);
  QTest::keyClick(focus(), Qt::Key_Space);
  EXPECT_EQ(openSheets().size(), 1);
  QTest::keyClick(focus(), Qt::Key_Escape);
  EXPECT_TRUE(openSheets().isEmpty());
}

TEST_F(KeyboardTest, ImportDialogStartsInThePasswordFieldWhenTheAddressIsKnown) {
  bool saved = false;
  scope->storageProvider().saveEmail("user@example.com").then([&saved] { saved = true; });
  ASSERT_TRUE(waitUntil([&] { return saved; }));
  pressByKeyboard(home->importButton());
  auto* dialog = qobject_cast<ImportDialog*>(openSheets().value(0));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitUntil([&] { return dialog->emailEdit()->text() == "user@example.com"; }));
  EXPECT_EQ(focus(), dialog->passwordEdit());
}

// Where the keyboard starts: never on a control that acts at once and loses something (the
// settings' delete item, the title bar's theme switch), never on a stop that shows nothing.
TEST_F(KeyboardTest, FirstFocusIsAHarmlessControl) {
  EXPECT_EQ(focus(), home->importButton());  // no profile: nothing to connect

  setProfile(8388);
  pressByKeyboard(home->settingsButton());
  auto* panel = qobject_cast<SettingsPanel*>(openSheets().value(0));
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(focus(), panel->websiteItem());
  QTest::keyClick(focus(), Qt::Key_Escape);

  // A fresh screen with a ready profile starts on its connection button, and Tab from there
  // only visits controls (no scroll area).
  auto* fresh = new HomeScreen(*scope, window.get());
  fresh->resize(window->size());
  home->hide();
  fresh->show();
  EXPECT_EQ(focus(), fresh->connectionButton());
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(focus(), Qt::Key_Tab);
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(focus()) != nullptr ||
                focus() == fresh->connectionButton())
        << focus()->metaObject()->className();
  }
}

// Enter and keypad Enter press whatever button or list row has the focus, as Space does.
TEST_F(KeyboardTest, EnterPressesTheFocusedControl) {
  setProfile(8388);
  setLocale("ja");
  struct Case {
    const char* name;
    std::function<QWidget*()> target;  // gets the focus, then the key
    std::function<bool()> done;
  };
  ModalSheet* sheet = nullptr;
  auto openSheet = [&](Button* opener) {
    pressByKeyboard(opener);
    sheet = openSheets().value(0);
    return sheet;
  };
  const Case cases[] = {
      {"language button", [&] { return home->titleBar()->langButton("en"); },
       [&] { return scope->localeProvider().value() == "en"; }},
      {"import button", [&] { return home->importButton(); },
       [&] { return openSheets().size() == 1; }},
      {"dialog close cross",
       [&] { return qobject_cast<ImportDialog*>(openSheet(home->importButton()))->closeButton(); },
       [&] { return openSheets().isEmpty(); }},
      {"settings list row",
       [&] {
         auto* panel = qobject_cast<SettingsPanel*>(openSheet(home->settingsButton()));
         return panel->deleteItem();
       },
       [&] { return scope->profileProvider().value() == nullptr; }},
  };
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (scope->profileProvider().value() == nullptr) setProfile(8388);
      setLocale("ja");
      for (ModalSheet* open : openSheets()) open->close();
      QWidget* target = c.target();
      ASSERT_NE(target, nullptr);
      target->setFocus(Qt::TabFocusReason);
      QTest::keyClick(target, key);
      EXPECT_TRUE(waitUntil(c.done)) << key;
    }
  }
}

// Pixels of the focus ring's colour in a picture of `w`.
int ringPixels(QWidget* w) {
  const QImage image = w->grab().toImage();
  const QColor ring = AppTheme::light().colors.primary;
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - ring.red()) + std::abs(c.green() - ring.green()) +
              std::abs(c.blue() - ring.blue()) <
          40) {
        ++n;
      }
    }
  }
  return n;
}

TEST_F(KeyboardTest, FocusRingShowsOnKeyboardFocusOnly) {
  setProfile(8388);
  scope->themeModeProvider().toggle();  // dark: the outlined buttons' text is not the ring colour
  QWidget* const controls[] = {home->connectionButton(), home->importButton(),
                               home->titleBar()->langButton("en"), home->titleBar()->closeButton()};
  for (QWidget* w : controls) {
    SCOPED_TRACE(w->metaObject()->className());
    w->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w, Qt::Key_Shift);
    ASSERT_TRUE(w->hasFocus());
    EXPECT_TRUE(focusRingShown(w));
    const int withRing = ringPixels(w);
    // A mouse press elsewhere keeps the focus where it is but hides the ring.
    QTest::mouseClick(home, Qt::LeftButton, {}, QPoint(4, home->height() - 4));
    EXPECT_TRUE(w->hasFocus());
    EXPECT_FALSE(focusRingShown(w));
    EXPECT_GT(withRing - ringPixels(w), 40);
  }
}

TEST_F(KeyboardTest, ConnectionButtonTakesFocusAndTogglesOnSpaceAndEnter) {
  ConnectionButton* button = home->connectionButton();
  EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);  // no ready profile: nothing to press
  setProfile(8388);
  EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
  int toggles = 0;
  QObject::connect(&scope->connectionProvider(), &ConnectionNotifier::changed,
                   [&toggles](const VpnConnectionStatePtr& s) {
                     if (s->status() == VpnStatus::connecting) ++toggles;
                   });
  button->setFocus(Qt::TabFocusReason);
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    const int before = toggles;
    QTest::keyClick(button, key);
    EXPECT_TRUE(waitUntil([&] { return toggles == before + 1; })) << key;
    // The refused tools end the attempt at once; wait for the rest before the next key.
    ASSERT_TRUE(waitUntil(
        [&] { return scope->connectionProvider().value()->status() == VpnStatus::disconnected; }));
  }
}

}  // namespace
}  // namespace tessaril::app
