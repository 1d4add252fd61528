// Renders a sample of the styled widgets (toolbar icons, inputs, buttons, toggles, file icons
// and a shown tooltip) in both themes, both languages and at 100 % and 200 % into PNG files
// under the build folder (gallery/), for people to look at.
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "gui/accessible.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/tooltip.h"
#include "gui/translations.h"
#include "gui/widgets/toggle_switch.h"

namespace korvex {
namespace {

// Builds one toolbar button from an icon name and a translation key. The key serves twice, for the
// tooltip and for the accessible name, so both speak of the same action. Colours and sizes are
// read while the button is built, so theme and scale must be set before the call. The button has
// no parent yet; it gets one when its layout joins the window in render_sample.
QPushButton* icon_button(const char* icon, const char* key, TooltipManager& tips) {
  const ThemeColors& c = get_theme_manager().colors();
  auto* button = new QPushButton;
  button->setIcon(get_icon(icon));
  button->setIconSize(scaled_size(20, 20));
  button->setFixedSize(scaled_size(34, 34));
  button->setCursor(Qt::PointingHandCursor);
  // The radius goes in first as a number; the two colours then fill %2 and %3 in one call, which
  // replaces both places at once.
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: %1px; "
                                       "padding: 0; } QPushButton:hover { background: %2; } "
                                       "QPushButton:pressed { background: %3; }")
                            .arg(scaled_px(6))
                            .arg(c.hover_overlay, c.pressed_overlay));
  tips.register_key(button, QString::fromLatin1(key));
  set_accessible_key(button, key);
  return button;
}

// The translated text is put in upper case when the label is made, and nothing here renews it, so
// a label belongs to one language and one scale. The gallery builds a new window for each
// combination.
QLabel* section(const char* key) {
  auto* label = new QLabel(tr(key).toUpper());
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; letter-spacing: 1px; }")
                           .arg(get_theme_manager().colors().section_label)
                           .arg(scaled_px(11)));
  return label;
}

// Builds the window, hovers one button and paints window and tooltip into one image. Theme,
// language and scale come from the managers, so the caller sets them first. The widgets made with
// new end up as children of the window on the stack and go with it on return.
QImage render_sample(TooltipManager& tips) {
  const ThemeColors& c = get_theme_manager().colors();
  QWidget window;
  window.setStyleSheet(get_theme_manager().get_stylesheet());
  auto* outer = new QVBoxLayout(&window);
  outer->setContentsMargins(scaled_px(20), scaled_px(16), scaled_px(20), scaled_px(20));
  outer->setSpacing(scaled_px(12));

  // Toolbar: title on the left, icon buttons on the right.
  auto* bar = new QHBoxLayout;
  bar->setSpacing(scaled_px(4));
  auto* logo = new QLabel;
  logo->setPixmap(get_icon("app_icon").pixmap(scaled_size(26, 26)));
  bar->addWidget(logo);
  bar->addSpacing(scaled_px(6));
  auto* title = new QLabel(tr("window_title"));
  title->setStyleSheet(QStringLiteral("QLabel { font-size: %1px; font-weight: 600; }").arg(scaled_px(16)));
  bar->addWidget(title);
  bar->addStretch();
  // Made ahead of its neighbours but added last: the place in the bar follows addWidget, and the
  // pointer is needed again below to hover this button.
  QPushButton* settings_button = icon_button("settings", "tooltip_settings", tips);
  bar->addWidget(icon_button("compact", "tooltip_compact", tips));
  bar->addWidget(icon_button("clear", "tooltip_clear", tips));
  bar->addWidget(icon_button(get_theme_manager().is_dark() ? "moon" : "sun", "tooltip_theme", tips));
  bar->addWidget(icon_button(get_translation_manager().language() == "ru" ? "flag_ru" : "flag_en", "tooltip_language", tips));
  bar->addWidget(settings_button);
  outer->addLayout(bar);

  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("QFrame { background: %1; }").arg(c.separator));
  outer->addWidget(line);

  // Login-like form.
  outer->addWidget(section("settings_account"));
  outer->addWidget(new QLabel(tr("login_label")));
  auto* key = new QLineEdit;
  key->setPlaceholderText(tr("login_placeholder"));
  key->setMinimumHeight(scaled_px(32));
  key->setStyleSheet(QStringLiteral("QLineEdit { padding: 0 %1px; font-size: %2px; }").arg(scaled_px(8)).arg(scaled_px(13)));
  set_accessible_key(key, "login_placeholder");
  outer->addWidget(key);
  // The link colour is put into the rich text itself, because a label's style sheet colour applies
  // to the plain text and not to anchors.
  auto* hint = new QLabel(tr("login_key_hint", {{"link_color", c.text_link}}));
  hint->setTextFormat(Qt::RichText);
  hint->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; }").arg(c.section_label).arg(scaled_px(12)));
  outer->addWidget(hint);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(scaled_px(8));
  auto* check = new QPushButton(tr("login_check_key"));
  auto* login = new QPushButton(tr("login_login"));
  login->setEnabled(false);
  auto* logout = new QPushButton(tr("settings_logout"));
  logout->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: %2px; "
                                       "padding: %3px %4px; } QPushButton:hover { background: %5; }")
                            .arg(c.danger)
                            .arg(scaled_px(4))
                            .arg(scaled_px(4))
                            .arg(scaled_px(12))
                            .arg(c.danger_hover));
  // The application sheet keeps fixed paddings; a page at a larger scale gives its own.
  const QString padding = QStringLiteral("QPushButton { padding: %1px %2px; }").arg(scaled_px(4)).arg(scaled_px(12));
  check->setStyleSheet(padding);
  login->setStyleSheet(padding);
  // Naming std::pair in the first element fixes the type of the list, which lets the others stand
  // in bare braces.
  for (auto [b, k] : {std::pair{check, "login_check_key"}, {login, "login_login"}, {logout, "settings_logout"}}) {
    b->setMinimumHeight(scaled_px(30));
    set_accessible_key(b, k);
    buttons->addWidget(b);
  }
  buttons->addStretch();
  outer->addLayout(buttons);
  auto* status = new QLabel(tr("login_welcome", {{"name", QStringLiteral("Ann")}}));
  status->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.success));
  outer->addWidget(status);

  // Permission toggles.
  outer->addSpacing(scaled_px(4));
  outer->addWidget(section("settings_permissions"));
  // Two rows show the switch on and off; the second borrows the text of the scale setting as
  // sample wording.
  for (bool on : {true, false}) {
    auto* row = new QHBoxLayout;
    auto* text = new QLabel(on ? tr("settings_permissions") : tr("settings_scale"));
    row->addWidget(text);
    row->addStretch();
    auto* toggle = new ToggleSwitch(on);
    set_accessible_key(toggle, on ? "settings_permissions" : "settings_scale");
    row->addWidget(toggle);
    outer->addLayout(row);
  }
  auto* percent = new QLabel(QStringLiteral("%1 %").arg(get_scale_manager().scale_percent()));
  percent->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.text_muted));
  outer->addWidget(percent);

  // File icons.
  outer->addSpacing(scaled_px(4));
  auto* files = new QHBoxLayout;
  files->setSpacing(scaled_px(6));
  for (const char* name : {"file_pdf", "file_docx", "file_xlsx", "file_csv", "file_py", "file_js", "file_json",
                           "file_html", "file_txt", "file_zip", "file_generic", "close"}) {
    auto* icon = new QLabel;
    icon->setPixmap(get_icon(name).pixmap(scaled_size(32, 32)));
    files->addWidget(icon);
  }
  files->addStretch();
  outer->addLayout(files);

  window.setFixedWidth(scaled_px(520));
  window.show();
  // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and this one returns
  // the image.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The width is fixed, so this fits the height to the content. It must come before the image is
  // made, which takes its size from the window.
  window.adjustSize();

  // Hover the settings button and composite its tooltip onto the picture.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), settings_button->mapToGlobal(QPointF(2, 2)));
  // The event is sent by hand, so the real pointer does not matter. It goes through the button as
  // a true hover would, which lets the tooltip manager pick the text registered for it.
  QApplication::sendEvent(settings_button, &enter);
  tips.box()->show_now();
  EXPECT_TRUE(tips.box()->isVisible());
  QImage picture(window.size(), QImage::Format_ARGB32);
  picture.fill(to_qcolor(c.background));
  QPainter painter(&picture);
  window.render(&painter);
  // Brings the tooltip's screen position into window coordinates: a window at (100, 50) and a
  // tooltip at (560, 90) give the offset (460, 40).
  const QPoint offset = tips.box()->pos() - window.mapToGlobal(QPoint(0, 0));
  QRect box_rect(offset, tips.box()->size());
  // QRect::right() is the last pixel inside. In a picture 520 wide, a box 100 wide at x 460 ends
  // at 559 and is pulled left; with a gap of 4 its right edge becomes 516 and its left 417.
  if (box_rect.right() >= picture.width()) box_rect.moveRight(picture.width() - scaled_px(4));
  // Passing DrawChildren alone leaves out DrawWindowBackground, which render() uses by default.
  tips.box()->render(&painter, box_rect.topLeft(), QRegion(), QWidget::DrawChildren);
  painter.end();
  QEvent leave(QEvent::Leave);
  // Ends the hover while the button still exists, since the same tooltip manager serves the next
  // picture.
  QApplication::sendEvent(settings_button, &leave);
  return picture;
}

// Two themes, two languages and two scales give eight pictures; dark, ru and 2.0 end in
// gallery_dark_ru_200.png. One tooltip manager is shared by all of them.
TEST(Gallery, RendersEveryThemeLanguageAndScale) {
  const QString folder = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(folder);
  TooltipManager tips;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      for (double scale : {1.0, 2.0}) {
        // The managers are set before render_sample, which reads them while it builds its widgets;
        // a later change would not reach the labels and sizes already made.
        get_theme_manager().set_theme(theme);
        get_theme_manager().apply_to_app(app);
        get_translation_manager().set_language(language);
        get_scale_manager().set_scale(scale);
        const QImage picture = render_sample(tips);
        const QString path = QStringLiteral("%1/gallery_%2_%3_%4.png")
                                 .arg(folder, QLatin1String(theme), QLatin1String(language))
                                 .arg(static_cast<int>(scale * 100));
        // A failed save ends the whole test, since the remaining pictures go to the same folder.
        ASSERT_TRUE(picture.save(path)) << path.toStdString();
        // The corner shows the theme's window background.
        EXPECT_EQ(picture.pixelColor(2, 2), to_qcolor(get_theme_manager().colors().background)) << path.toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace korvex
