// Pictures of the input area and the permission dialog in both themes, written as PNG files
// under the build folder (screens/) for people to look at.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "common/text.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/input_area.h"
#include "gui/widgets/permission_dialog.h"
#include "support/test_util.h"

namespace korvex {
namespace {

// The macro must expand to a string literal, as it is joined with "/screens" at compile time.
// Unlike the temporary folders, this one outlives the run.
const QString FOLDER = QStringLiteral(KORVEX_BINARY_DIR "/screens");

// The parameter is a theme name. It selects the theme and also ends each file name, so the two
// runs do not overwrite each other.
class Screens : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    old_home = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    QDir().mkpath(FOLDER);
    get_translation_manager().set_language("en");
    get_scale_manager().reset();
    // The theme is set first, because the application colours and the stylesheet are both taken
    // from the current theme.
    get_theme_manager().set_theme(GetParam());
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    get_theme_manager().apply_to_app(app);
    app->setStyleSheet(get_theme_manager().get_stylesheet());
  }
  // The stylesheet and theme belong to the whole process, so they are put back for the tests that
  // run afterwards.
  void TearDown() override {
    qApp->setStyleSheet(QString());
    get_theme_manager().set_theme("light");
    qputenv("HOME", old_home);
  }

  // Settles the layout, draws the widget into an image and stores it as name_theme.png, for
  // example input_limit_dark.png. A picture from an earlier run is overwritten.
  QString save(QWidget* widget, const char* name) {
    // Let the layouts settle at the height the content asks for, as in the window.
    QCoreApplication::processEvents();
    if (widget->layout()) widget->layout()->activate();
    // A dialog shown as a window keeps the size it chose. Other widgets take the larger of their
    // two height hints, which the input area needs because the test starts it at height 0.
    if (!widget->isWindow() || qobject_cast<QDialog*>(widget) == nullptr)
      widget->resize(widget->width(), std::max(widget->sizeHint().height(), widget->minimumSizeHint().height()));
    QCoreApplication::processEvents();
    const QString path = QStringLiteral("%1/%2_%3.png").arg(FOLDER, QLatin1String(name), QLatin1String(GetParam()));
    const QImage picture = widget->grab().toImage();
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
    // The corner shows the theme's window background.
    EXPECT_EQ(picture.pixelColor(1, 1), to_qcolor(get_theme_manager().colors().background)) << path.toStdString();
    return path;
  }

  QTemporaryDir home;
  QTemporaryDir files;
  QByteArray old_home;
};

// A picture with recognisable content: a diagonal gradient and a disc spanning 170 to 270 across
// and 30 to 130 down, inside the 320x200 frame.
QImage sample_picture() {
  QImage image(320, 200, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 320, 200);
  g.setColorAt(0, QColor(0x42, 0x85, 0xf4));
  g.setColorAt(1, QColor(0x34, 0xa8, 0x53));
  p.fillRect(image.rect(), g);
  p.setBrush(QColor(0xfb, 0xbc, 0x05));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPoint(220, 80), 50, 50);
  return image;
}

TEST_P(Screens, InputAreaWithAttachmentsAndInProcessingMode) {
  const QString sheet = files.path() + QStringLiteral("/quarterly_report.pdf");
  const QString data = files.path() + QStringLiteral("/sales_2026.xlsx");
  test::write_file(sstr(sheet), "%PDF-1.4");
  test::write_file(sstr(data), "xlsx");

  InputArea area;
  area.resize(700, 0);
  area.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
  area.handle_dropped_image(sample_picture());
  area.handle_dropped_files({sheet, data});
  QTest::keyClicks(area.text_edit(), QStringLiteral("Summarise these, please"));
  ASSERT_EQ(area.attachments().size(), 3u);
  save(&area, "input_attachments");

  // Sent: the bar and the field empty themselves, and the agent is at work.
  QTest::keyClick(area.text_edit(), Qt::Key_Return);
  // Delivers pending deletions, so that previews already sent cannot appear in the next picture.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  area.set_processing(true);
  QTest::qWait(0);
  save(&area, "input_processing");

  // Full bar: the limit message laid over the top edge.
  area.set_processing(false);
  QStringList more;
  // Even steps take the spreadsheet and odd ones the PDF, five of each. The bar is empty by now,
  // so these fill it and the single file dropped next is one too many.
  for (int i = 0; i < 10; ++i) more << (i % 2 ? sheet : data);
  area.handle_dropped_files(more);
  area.handle_dropped_files({data});
  save(&area, "input_limit");
}

TEST_P(Screens, PermissionDialog) {
  QWidget window;
  window.resize(900, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  {
    // Each dialog lives in its own block, so it is destroyed before its parent window, which would
    // otherwise try to delete an object on the stack.
    PermissionDialog dialog("local_pc shell find ~/Downloads -name \"*.tmp\" -mtime +30 -delete", "DANGEROUS",
                            "Deletes temporary files older than 30 days in your Downloads folder", &window);
    // open() returns at once, whereas exec() would block the test until someone answered.
    dialog.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    save(&dialog, "permission_reason");
    dialog.reject();
  }
  {
    // The angle brackets and the ampersand would vanish if the command were shown as rich text or
    // as a label with shortcuts.
    PermissionDialog dialog("local_pc write /home/user/korvex/notes/<draft> & plan.md", "", "", &window);
    dialog.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    save(&dialog, "permission_plain");
    dialog.reject();
  }
  {
    // A line break and a long name without spaces test how the dialog wraps.
    PermissionDialog dialog("local_pc shell cd /srv/data &&\n  tar czf /mnt/backup/very_long_archive_name_without_any_breaks_"
                            "2026_12_15_full_snapshot_of_everything.tar.gz .",
                            "NEEDS_REVIEW", "", &window);
    dialog.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    save(&dialog, "permission_long");
    dialog.reject();
  }
}

// Runs each test once per theme. The names become test name suffixes, where gtest allows only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Themes, Screens, ::testing::Values("light", "dark"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace korvex
