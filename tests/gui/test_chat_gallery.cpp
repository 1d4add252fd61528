// Pictures of the chat widgets in both themes, written as PNG files under the build folder
// (gallery/chat_*.png) for people to look at: a user message, a tool group working and
// collapsed, a Markdown answer with code and a table, a file card and an error entry, a long
// chat with its scroll bar at two scales; counted tool groups in both languages.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "common/text.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/chat_view.h"

namespace korvex {
namespace {

// Builds real ChatView widgets in each theme, fills them through their public calls and writes
// what they paint to PNG files. A picture goes through `shoot`, which lets the view settle and
// grabs it, and then `save`, which puts it in the gallery folder. Theme, language and scale live
// in managers shared by the whole process, so they are set before a view is built, and each test
// puts them back at its end. Alongside the pictures a few facts are checked: the background
// colour, that a long chat can scroll, and the wording of the counted headers.
const char* ANSWER =
    "Here is the summary of **report.csv** (see https://example.com/docs.):\n"
    "| Region | Q1 | Q2 |\n|---|---:|---:|\n| North | 120 | 135 |\n| South | 98 | 101 |\n\n"
    "The totals were computed with:\n\n"
    "```python\nimport csv\nrows = list(csv.reader(open('report.csv')))\nprint(sum(int(r[1]) for r in rows[1:]))\n```\n\n"
    "Use `python3 totals.py` to run it again.";

// Events run first so that queued layout work can ask for its scroll; only then does waiting for
// the scroll to finish mean anything. The second round lets the final position reach the widgets.
// A timeout after 3 seconds fails the test, but the picture is still taken: ASSERT cannot be used
// in a function that returns a value.
QImage shoot(ChatView& view) {
  QCoreApplication::processEvents();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !view.scroll_pending(); }, 3000));
  QCoreApplication::processEvents();
  return view.grab().toImage();
}

// The ASSERT leaves only this helper, so after a failed write the calling test goes on with its
// remaining pictures. An existing folder is fine for mkpath.
void save(const QImage& image, const QString& name) {
  const QString folder = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + name;
  ASSERT_TRUE(image.save(path)) << path.toStdString();
}

TEST(ChatGallery, RendersTheChatInBothThemes) {
  QTemporaryDir dir;
  const QString file = dir.filePath("quarterly_report.pdf");
  {
    // The inner scope closes the file, so all 48 KiB are on disk before a card looks at it.
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray(48 * 1024, 'x'));
  }
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  get_translation_manager().set_language("en");
  get_scale_manager().reset();
  for (const char* theme : {"light", "dark"}) {
    get_theme_manager().set_theme(theme);
    // The manager only holds the choice; the running application is restyled by this second call,
    // which therefore follows set_theme.
    get_theme_manager().apply_to_app(app);
    const QString t = QLatin1String(theme);
    const QColor background = to_qcolor(get_theme_manager().colors().background);

    {
      ChatView view;
      view.setStyleSheet(get_theme_manager().get_stylesheet());
      view.resize(640, 260);
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      view.add_user_message("Summarise the quarterly report and show me the totals per region, please.");
      view.show_thinking();
      const QImage image = shoot(view);
      // A point this close to the corner lies outside the entries, so it must have exactly the
      // theme's background colour. It fails if the view keeps the other theme's colours.
      EXPECT_EQ(image.pixelColor(2, 2), background);
      save(image, QStringLiteral("chat_%1_user.png").arg(t));
    }
    {
      ChatView view;
      view.resize(640, 360);
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      view.add_user_message("Read the report and make a chart.");
      view.add_tool_message("Reading file: quarterly_report.pdf");
      view.add_tool_message("Running Python: totals.py");
      view.add_tool_message("Writing file: chart.png");
      view.add_tool_file(Json{{"file_path", sstr(file)}, {"file_name", "quarterly_report.pdf"}});
      view.current_tool_group()->step();  // as the spinner shows it between lines
      // One view gives both pictures, so the order counts: the open group is shot before
      // finish_tool_group collapses it.
      save(shoot(view), QStringLiteral("chat_%1_tools_expanded.png").arg(t));
      view.finish_tool_group();
      save(shoot(view), QStringLiteral("chat_%1_tools_collapsed.png").arg(t));
    }
    {
      ChatView view;
      view.resize(640, 560);
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      const std::string id = view.start_assistant_message();
      view.append_stream(id, ANSWER);
      view.finish_message(id);
      save(shoot(view), QStringLiteral("chat_%1_markdown.png").arg(t));
    }
    {
      ChatView view;
      view.resize(640, 320);
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      const std::string id = view.start_assistant_message();
      view.append_stream(id, "The report is attached.");
      view.add_assistant_attachments(Json::array({Json{{"file_path", sstr(file)}}}));
      view.show_error("Request failed: the model service did not answer within 120 seconds.");
      save(shoot(view), QStringLiteral("chat_%1_file_card_error.png").arg(t));
    }
    // A chat longer than its view, with its scroll bar, at 100 % and 200 %.
    for (const double scale : {1.0, 2.0}) {
      // The scale is set before the view is built, and the view's own size goes through scaled_px,
      // so window and contents grow together. The file names end in 100 and 200.
      get_scale_manager().set_scale(scale);
      ChatView view;
      view.setStyleSheet(get_theme_manager().get_stylesheet());
      view.resize(scaled_px(640), scaled_px(300));
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      for (int i = 0; i < 6; ++i) {
        view.add_user_message("Question " + std::to_string(i + 1) + ": what changed in the report since last week?");
        const std::string id = view.start_assistant_message();
        view.append_stream(id, "Two regions grew and one fell; the totals are in **report.csv**.");
      }
      view.show_error("HTTP 500: The server had an error while processing your request.");
      const QImage image = shoot(view);
      // Six questions with answers and an error must be taller than the view; a maximum of 0 would
      // mean there is nothing to scroll and no bar to picture.
      EXPECT_GT(view.verticalScrollBar()->maximum(), 0);
      save(image, QStringLiteral("chat_%1_scrollbar_%2.png").arg(t).arg(int(scale * 100)));
    }
    // The next theme's first views use plain pixel sizes, so the 200 % of the last round must not
    // reach them.
    get_scale_manager().reset();
  }
  get_theme_manager().set_theme("light");
  get_theme_manager().apply_to_app(app);
}

// Groups of 1, 2, 5 and 21 tool lines, collapsed, in each language and theme: the counted
// headers as a person reads them (gallery/chat_<theme>_tools_counted_<language>.png).
TEST(ChatGallery, CountedToolGroupsInBothLanguages) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  get_scale_manager().reset();
  // The counts are chosen for Russian, where the word follows the last digits: 1 and 21 share one
  // form, 2 has another and 5 a third. English has the singular for 1 only, so 21 tells the two
  // rules apart.
  const std::map<std::string, QStringList> expected = {
      {"en", {"Tools (1 message)", "Tools (2 messages)", "Tools (5 messages)", "Tools (21 messages)"}},
      {"ru",
       {QString::fromUtf8("Инструменты (1 сообщение)"), QString::fromUtf8("Инструменты (2 сообщения)"),
        QString::fromUtf8("Инструменты (5 сообщений)"), QString::fromUtf8("Инструменты (21 сообщение)")}},
  };
  for (const char* theme : {"light", "dark"}) {
    get_theme_manager().set_theme(theme);
    get_theme_manager().apply_to_app(app);
    for (const auto& [language, headers] : expected) {
      get_translation_manager().set_language(language);
      ChatView view;
      view.resize(480, 300);
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      for (int count : {1, 2, 5, 21}) {
        for (int i = 0; i < count; ++i) view.add_tool_message("Reading file: part_" + std::to_string(i) + ".txt");
        // Finishing closes the group, so the next tool message opens a new one. The view ends with
        // four groups in the order of the counts.
        view.finish_tool_group();
      }
      const QImage image = shoot(view);
      QStringList shown;
      // Entries without a header label are passed over. The whole list is compared, so a missing,
      // extra or misplaced group fails as well as a wrong word.
      for (QWidget* entry : view.list_widgets())
        if (auto* header = entry->findChild<QLabel*>(QStringLiteral("tool_group_header")))
          shown << header->text().mid(2);  // after the arrow
      EXPECT_EQ(shown, headers) << language;
      save(image, QStringLiteral("chat_%1_tools_counted_%2.png").arg(QLatin1String(theme), QString::fromStdString(language)));
    }
  }
  get_translation_manager().set_language("en");
  get_theme_manager().set_theme("light");
  get_theme_manager().apply_to_app(app);
}

}  // namespace
}  // namespace korvex
