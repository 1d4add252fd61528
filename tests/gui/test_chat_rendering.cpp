// Message rendering as real widgets in an offscreen QApplication: the Markdown pre-pass and
// converter, entries of each role, pictures that never come from the network, thumbnails and
// file cards with their menu.
#include <QAction>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/text.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/markdown.h"
#include "gui/widgets/message_widget.h"
#include "reset_appearance.h"
#include "skills/builtin/html_page.h"
#include "support/fake_web_site.h"
#include "support/test_util.h"

namespace korvex {
namespace {

// Checks how answers and attachments turn into what a person sees, from the Markdown text
// functions up to shown widgets that are clicked, copied from and read aloud. Text goes through
// the pre-pass and the converter into one or more documents of a message's content view, and the
// tests compare those documents, their plain text or their sizes. This fixture puts the shared
// language, theme and scale back to their defaults around each test. Tests that open something
// hold a UrlSink, which must exist before the click or call it is to catch.
class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_appearance();
  }
  // Runs even when an ASSERT has left the test early, so a theme or scale switched halfway does
  // not reach later tests, including those without this fixture.
  void TearDown() override { SetUp(); }
};

// Receives what the program asks the system to open, in place of the desktop's handlers.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  UrlSink() {
    // Qt finds the slot by its name at run time, so `open` must stay a slot taking a QUrl, and the
    // class needs Q_OBJECT. A scheme outside this list, such as mailto, would still go to the real
    // desktop.
    for (const char* scheme : {"file", "http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  // The handlers are set for the whole process; taking them off here ties them to the sink's
  // scope.
  ~UrlSink() override {
    for (const char* scheme : {"file", "http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  // Addresses in the order they were opened; tests check both the count and the order.
  std::vector<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};

// The default 40 by 30 is relied on: tests recognise the loaded file by that size.
std::string write_png(const QString& path, int w = 40, int h = 30) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::red);
  EXPECT_TRUE(image.save(path));
  return sstr(path);
}

TEST_F(Rendering, PrePassLinksBareAddressesAndLeavesTheRestAlone) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // Sentence punctuation, and brackets or emphasis closing around an address, stay outside it.
      {"See https://example.com/a.", "See [https://example.com/a](https://example.com/a)."},
      {"**https://x.io/a_b**, or [https://y.io/p]!", "**[https://x.io/a_b](https://x.io/a_b)**, or [https://y.io/p]!"},
      {"[see https://y.io/p]?", "[see [https://y.io/p](https://y.io/p)]?"},
      {"https://x.io/list[1]...", "[https://x.io/list[1]](https://x.io/list[1])..."},
      {"http://x.io/p?q=1 and more", "[http://x.io/p?q=1](http://x.io/p?q=1) and more"},
      {"(see https://a.b)", "(see [https://a.b](https://a.b))"},
      {"[site](https://example.com)", "[site](https://example.com)"},
      {"[https://example.com](https://example.com)", "[https://example.com](https://example.com)"},
      {"<https://example.com>", "<https://example.com>"},
      {"say \"https://q.com\" or 'https://q.com'", "say \"https://q.com\" or 'https://q.com'"},
      {"<a href=https://q.com>q</a>", "<a href=https://q.com>q</a>"},
      {"https:// alone, ftp://x.com", "https:// alone, ftp://x.com"},
      {"адрес: https://пример.рф/путь, конец", "адрес: [https://пример.рф/путь](https://пример.рф/путь), конец"},
      // Code keeps its text.
      {"run `curl https://a.io` now", "run `curl https://a.io` now"},
      {"```sh\ncurl https://a.io\n```\nhttps://b.io", "```sh\ncurl https://a.io\n```\n[https://b.io](https://b.io)"},
      // A table right under text gets an empty line; a table after an empty line does not.
      {"Totals:\n| a | b |\n|---|:-:|\n| 1 | 2 |", "Totals:\n\n| a | b |\n|---|:-:|\n| 1 | 2 |"},
      {"Totals:\n\n| a | b |\n|---|---|", "Totals:\n\n| a | b |\n|---|---|"},
      {"text\n| not a table |\nmore", "text\n| not a table |\nmore"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_prepass(c.text), c.expected) << c.text;
  // A long tail of closing brackets stays outside the link.
  const std::string tail(200000, ']');
  // Guards the running time as well as the result. Counting the brackets afresh for each one
  // dropped would take about 200,000 × 200,000 / 2, or 20 billion, steps and the test would seem
  // to hang.
  EXPECT_EQ(markdown_prepass("https://x.io" + tail), "[https://x.io](https://x.io)" + tail);
}

TEST_F(Rendering, ConverterRendersLinksCodeTablesAndCyrillic) {
  // One text covers the steps together: a bare address before a full stop, a table directly under
  // a line of text, a fenced block and raw HTML. Markup inside the fence must come out escaped,
  // while the span outside it passes through unchanged.
  const std::string html = markdown_to_html(
      "Привет, **мир**! See https://example.com/a.\n\n"
      "Итоги:\n| Имя | Значение |\n|---|---|\n| ключ | 42 |\n\n"
      "```python\nprint(\"<b>\")\n```\n\n<span class=\"x\">raw</span>\n");
  EXPECT_NE(html.find("Привет, <strong>мир</strong>!"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://example.com/a\">https://example.com/a</a>."), std::string::npos) << html;
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<th>Имя</th>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>42</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<pre><code class=\"language-python\">print("), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;b&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("<span class=\"x\">raw</span>"), std::string::npos) << html;
}

TEST_F(Rendering, AssistantEntryShowsThemedMarkdownAndPlainRolesShowTheirText) {
  MessageWidget answer("assistant");
  answer.set_content("Intro\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode line\n```\n");
  // This pointer is used again after the theme change below, so the test also relies on rerender
  // refilling the same document rather than replacing it.
  QTextDocument* doc = answer.content_view()->document();
  // The table and the code block are real document structures, not literal text.
  EXPECT_EQ(doc->toPlainText().count(QLatin1Char('|')), 0) << doc->toPlainText().toStdString();
  EXPECT_TRUE(doc->toPlainText().contains(QStringLiteral("code line")));
  bool fixed_pitch = false;
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    if (block.text() != QLatin1String("code line")) continue;
    // charFormat describes the character before the cursor, so the cursor first steps past one
    // letter. Either a fixed-pitch flag or a monospace family will do. If no block holds exactly
    // this text, the flag stays false and the test fails.
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::NextCharacter);
    const QTextCharFormat format = cursor.charFormat();
    fixed_pitch = format.fontFixedPitch() || format.fontFamilies().toStringList().contains(QStringLiteral("monospace"));
  }
  EXPECT_TRUE(fixed_pitch);
  EXPECT_EQ(answer.caption_label()->text(), QStringLiteral("Assistant"));

  MessageWidget error("error");
  error.set_content("<b>not bold</b> **nor this** https://x.io");
  // An error is shown letter for letter: neither its HTML nor its Markdown is interpreted, and its
  // address does not become a link.
  EXPECT_EQ(error.content_view()->document()->toPlainText(), QStringLiteral("<b>not bold</b> **nor this** https://x.io"));
  EXPECT_EQ(error.caption_label()->text(), QStringLiteral("Error"));
  // A role without a caption of its own shows its name, with a capital after the underscore too.
  EXPECT_EQ(MessageWidget("tool_helper").caption_label()->text(), QStringLiteral("Tool_Helper"));

  // A theme change renders the Markdown again with the new palette.
  const QString light_html = doc->toHtml();
  get_theme_manager().set_theme("dark");
  answer.rerender();
  EXPECT_NE(doc->toHtml(), light_html);
  EXPECT_EQ(render_markdown(answer.text()).left(7), QStringLiteral("<style>"));
  EXPECT_TRUE(markdown_style_element().contains(DARK_THEME.code_bg));
}

TEST_F(Rendering, StreamedChunksGiveTheSameDocumentAsTheWholeText) {
  const std::string text =
      "# Заголовок\n\nТекст с https://example.com/путь и `кодом`.\nСразу таблица:\n| x | y |\n|---|---|\n| 1 | 2 |\n\n"
      "```cpp\nint main() { return 0; }\n```\n- пункт\n- item\n";
  MessageWidget whole("assistant");
  whole.set_content(text);
  MessageWidget streamed("assistant");
  const QString q = qstr(text);
  // The cuts are made in the QString, not in the UTF-8 bytes, where a Cyrillic letter takes two
  // bytes and could be split. Steps of five still break addresses, fences and table rows in the
  // middle, which leaves half-finished Markdown after many of the chunks.
  for (qsizetype i = 0; i < q.size(); i += 5) streamed.append_content(sstr(q.mid(i, 5)));
  EXPECT_EQ(streamed.text(), text);
  const auto html_of = [](const MessageWidget& entry) {
    QStringList html;
    // A text may be spread over several documents, so all of them are compared, and their number
    // with them.
    for (const QTextDocument* doc : entry.content_view()->documents()) html << doc->toHtml();
    return html;
  };
  EXPECT_EQ(html_of(streamed), html_of(whole));
}

// Adds whole sections until the size is reached, so the result is at least `bytes` long and ends
// with a complete section; 0 gives an empty string. Each section holds exactly two `#` and one
// `print(i)`, which the tests use for counting. Its table stands directly under the paragraph.
std::string long_answer(std::size_t bytes) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out += "## Раздел " + std::to_string(n) + "\n\nParagraph with **bold**, `code` and https://example.com/" +
           std::to_string(n) + " links, plus some Cyrillic текст для проверки.\n";
    out += "| col | value |\n|---|---|\n| a" + std::to_string(n) + " | " + std::to_string(n * 7) + " |\n\n";
    out += "```\nfor i in range(" + std::to_string(n) + "):\n    print(i)\n```\n\n";
  }
  return out;
}

TEST_F(Rendering, TwentyKilobyteAnswerRendersCompletely) {
  const std::string text = long_answer(20 * 1024);
  MessageWidget answer("assistant");
  answer.resize(700, 100);
  answer.set_content(text);
  const QString plain = answer.content_view()->to_plain_text();
  // Two `#` for each heading, so half their number is the number of sections. Finding the last
  // section's title shows that the end was not cut off, and the `print(i)` count shows that no
  // code block was lost between.
  const int sections = static_cast<int>(std::count(text.begin(), text.end(), '#')) / 2;
  EXPECT_TRUE(plain.contains(QStringLiteral("Раздел %1").arg(sections)));
  EXPECT_EQ(plain.count(QStringLiteral("print(i)")), sections);
  // A low floor of 60 pixels for a heading, a paragraph, a table and a code block; it fails if
  // only part of the answer is laid out.
  EXPECT_GT(answer.content_view()->heightForWidth(600), sections * 60);
}

// Long answers are converted in pieces of whole blocks; a text that grows at its end keeps
// its earlier pieces, so streaming reads and lays out only the last ones again.
TEST_F(Rendering, GrowingTextKeepsItsEarlierPieces) {
  const std::string text = long_answer(20 * 1024);
  const std::vector<std::string> full = markdown_pieces(text);
  // With only a few pieces the comparison below would prove little.
  ASSERT_GT(full.size(), 5u);
  std::string joined;
  for (const auto& piece : full) joined += piece;
  EXPECT_EQ(joined.find("|"), std::string::npos);  // every table is a table
  // The cuts fall wherever the byte count lands. The last one removes the closing fence and the
  // bracket before it, leaving `print(i` in a code block that is still open.
  for (std::size_t cut : {text.size() / 3, text.size() / 2, text.size() - 7}) {
    const std::vector<std::string> prefix = markdown_pieces(text.substr(0, cut));
    ASSERT_LE(prefix.size(), full.size());
    // The last piece of a prefix is left out, as text still to come may change it. Writing `i + 1
    // < size` also keeps an empty list from wrapping round below zero.
    for (std::size_t i = 0; i + 1 < prefix.size(); ++i) EXPECT_EQ(prefix[i], full[i]) << cut << " " << i;
  }
  // A code block is never cut, however long; a reference definition keeps the text whole.
  std::string code = "```\n";
  // The empty lines would end a paragraph outside a fence, so they are the tempting places to cut;
  // here about 2,900 bytes must stay in one piece.
  for (int i = 0; i < 200; ++i) code += "line " + std::to_string(i) + "\n\nnext\n";
  code += "```\n";
  EXPECT_EQ(markdown_pieces(code).size(), 1u);
  // A definition at the end may serve links anywhere before it, and a piece converted by itself
  // would not know it.
  EXPECT_EQ(markdown_pieces(text + "\n[ref]: https://example.com\n").size(), 1u);
}

TEST_F(Rendering, SelectAllAndCopyTakeEveryPiece) {
  MessageWidget answer("assistant");
  answer.resize(600, 100);
  answer.set_content(long_answer(4 * 1024));
  RichTextView* view = answer.content_view();
  // With a single document the test would not show that the selection runs across pieces.
  ASSERT_GT(view->documents().size(), 1u);
  answer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&answer));
  EXPECT_TRUE(view->selected_text().isEmpty());
  QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), view->to_plain_text());
  // The line break matters: without it, `Раздел 10` would match as well.
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("Раздел 1\n")));
  // New text drops the selection.
  answer.append_content("tail");
  EXPECT_TRUE(view->selected_text().isEmpty());
}

TEST_F(Rendering, ScreenReadersReadTheWholeAnswer) {
  MessageWidget answer("assistant");
  answer.set_content(long_answer(4 * 1024));
  RichTextView* view = answer.content_view();
  ASSERT_GT(view->documents().size(), 1u);
  // Qt keeps and owns this interface, so it is not deleted here. The same object is asked again
  // after the append, which shows that the name is worked out on each request and not stored.
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(view);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->role(), QAccessible::StaticText);
  EXPECT_EQ(reader->text(QAccessible::Name), view->to_plain_text());
  EXPECT_TRUE(reader->text(QAccessible::Name).contains(QStringLiteral("Раздел 1\n")));
  // Streamed text is read as it stands now.
  answer.append_content("\n\nthe last words");
  EXPECT_TRUE(reader->text(QAccessible::Name).endsWith(QStringLiteral("the last words")));
}

TEST_F(Rendering, PicturesInAnswersComeOnlyFromRegularLocalFiles) {
  QTemporaryDir dir;
  const std::string png = write_png(dir.filePath("local.png"));
  test::FakeWebSite site;
  ASSERT_TRUE(site.start());
  QImage remote(8, 8, QImage::Format_RGB32);
  remote.fill(Qt::blue);
  QByteArray remote_png;
  {
    QBuffer buffer(&remote_png);
    buffer.open(QIODevice::WriteOnly);
    remote.save(&buffer, "PNG");
  }
  site.route("/pic.png", {test::FakeWebSite::page(remote_png.toStdString(), "image/png")});
  const QString fifo = dir.filePath("pipe.png");
  // Opening a pipe for reading waits until someone writes to it, so an attempt to load it would
  // freeze the window. /dev/zero, used below, is the opposite case: it opens at once and has no
  // end.
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

  MessageWidget answer("assistant");
  answer.resize(500, 100);
  // Four pictures: a web address and a local file in Markdown, then the pipe and the device as raw
  // HTML tags, so both ways of naming a picture are covered.
  answer.set_content("![r](" + site.url("/pic.png") + ") ![l](" + sstr(QUrl::fromLocalFile(qstr(png)).toString()) +
                     ") <img src=\"" + sstr(fifo) + "\"> <img src=\"/dev/zero\">");
  answer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&answer));
  answer.grab();  // lays out and paints, which loads every picture
  EXPECT_EQ(site.hits("/pic.png"), 0u);

  QTextDocument* doc = answer.content_view()->document();
  // Asking the document for a resource may itself load it, which is why the hits are counted once
  // before these calls and once after them.
  const auto image_of = [&](const QUrl& url) {
    return doc->resource(QTextDocument::ImageResource, url).value<QImage>();
  };
  EXPECT_EQ(image_of(QUrl(qstr(site.url("/pic.png")))), LocalTextDocument::refused_image());
  // The 40 by 30 of write_png shows that the real file was loaded, not the image given for refused
  // ones.
  EXPECT_EQ(image_of(QUrl::fromLocalFile(qstr(png))).size(), QSize(40, 30));
  EXPECT_EQ(image_of(QUrl::fromLocalFile(fifo)), LocalTextDocument::refused_image());
  EXPECT_EQ(image_of(QUrl::fromLocalFile("/dev/zero")), LocalTextDocument::refused_image());
  EXPECT_EQ(site.hits("/pic.png"), 0u);
}

TEST_F(Rendering, DeepNestingFromAModelDoesNotBringTheWindowDown) {
  std::string tables, quotes, lists;
  for (int i = 0; i < 3000; ++i) tables += "<table><tr><td>";
  tables += "x";
  for (int i = 0; i < 20000; ++i) quotes += "> ";
  quotes += "deep";
  // The indent runs 0, 2, 4 up to 58 and then starts again at 0, so the 3000 items climb through
  // 30 steps a hundred times.
  for (int i = 0; i < 3000; ++i) lists += std::string(static_cast<std::size_t>(i) * 2 % 60, ' ') + "- a\n";
  // The last text is 50,000 opening brackets and 50,000 asterisks, none of them ever closed. What
  // counts is that each round comes to its end; the height only confirms that something was laid
  // out.
  for (const std::string& text : {tables, quotes, lists, std::string(50000, '[') + std::string(50000, '*')}) {
    MessageWidget answer("assistant");
    answer.resize(600, 400);
    answer.set_content(text);
    answer.show();
    QApplication::processEvents();
    EXPECT_GT(answer.sizeHint().height(), 0);
  }
  // Tables a few deep are kept whole; deeper ones lose their tags but not their text.
  const std::string three = "<table><tr><td><table><tr><td><table><tr><td>in</td></tr></table></td></tr></table></td></tr></table>";
  // The last argument is the number of tables allowed inside each other: three pass unchanged, and
  // with four the innermost table's tags go while its `in` remains. Neither `in` nor the `x` below
  // occurs in a table, tr or td tag, so finding them proves that the text was kept.
  EXPECT_EQ(bound_html_nesting(three, MAX_ANSWER_NESTING, 3), three);
  const std::string four = "<table><tr><td>" + three + "</td></tr></table>";
  const std::string bounded = bound_html_nesting(four, MAX_ANSWER_NESTING, 3);
  EXPECT_NE(bounded.find("in"), std::string::npos);
  EXPECT_EQ(bounded.find("<table><tr><td><table><tr><td><table><tr><td><table"), std::string::npos);
  EXPECT_NE(bound_html_nesting(tables, MAX_ANSWER_NESTING, 3).find('x'), std::string::npos);
}

TEST_F(Rendering, OnlyWebAndMailLinksOpen) {
  UrlSink sink;
  EXPECT_TRUE(open_answer_link(QUrl("https://example.com/x")));
  EXPECT_FALSE(open_answer_link(QUrl("file:///usr/bin/xterm")));
  EXPECT_FALSE(open_answer_link(QUrl("javascript:alert(1)")));
  // Nor does a link send the browser to a service of this machine or the local network.
  EXPECT_FALSE(open_answer_link(QUrl("http://127.0.0.1:631/admin/")));
  EXPECT_FALSE(open_answer_link(QUrl("http://localhost:8888/tree")));
  EXPECT_FALSE(open_answer_link(QUrl("http://192.168.0.1/reboot")));
  // The return values alone would not show that a refused address stayed unopened; the sink must
  // hold the first one only.
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], QUrl("https://example.com/x"));
}

TEST_F(Rendering, ExtensionIconsAndSizeTexts) {
  // Only the last suffix of the file name counts, in either case: `archive.tar.gz` goes by `gz`. A
  // leading dot, as in `.bashrc`, or a dot in a folder name makes no suffix, and an unknown one
  // such as `heic` gets the generic icon.
  const std::pair<const char*, const char*> icons[] = {
      {"/tmp/report.PDF", "file_pdf"},  {"archive.tar.gz", "file_zip"}, {"notes", "file_generic"},
      {"/home/u/.bashrc", "file_generic"}, {"dir.v2/readme", "file_generic"}, {"a.Docx", "file_docx"},
      {"data.csv", "file_csv"},         {"page.htm", "file_html"},    {"x.ts", "file_js"},
      {"photo.heic", "file_generic"}};
  for (const auto& [path, icon] : icons) EXPECT_EQ(icon_for_path(path), icon) << path;
  // Pins the size of the table, so adding or removing an extension means changing this number too.
  EXPECT_EQ(EXT_TO_ICON().size(), 21u);
  EXPECT_EQ(format_file_size(512), "512 B");
  // 1536 / 1024 = 1.5. Units step at 1024, with one decimal from KB upwards and none for plain
  // bytes.
  EXPECT_EQ(format_file_size(1536), "1.5 KB");
  EXPECT_EQ(format_file_size(1048576), "1.0 MB");
}

TEST_F(Rendering, FileCardReadsItsSizeAndOffersItsMenu) {
  QTemporaryDir dir;
  const QString path = dir.filePath("report.PDF");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1536, 'x'));
  }
  AttachmentWidget card(sstr(path));
  EXPECT_EQ(card.file_name(), "report.PDF");
  EXPECT_EQ(card.icon_name(), "file_pdf");
  ASSERT_NE(card.size_label(), nullptr);
  EXPECT_EQ(card.size_label()->text(), QStringLiteral("1.5 KB"));

  // A file that cannot be found still gets a card, under the name passed in, but no size label at
  // all; code that uses the label must expect null.
  AttachmentWidget missing(sstr(dir.filePath("gone.xlsx")), std::string("Budget.xlsx"));
  EXPECT_EQ(missing.file_name(), "Budget.xlsx");
  EXPECT_EQ(missing.size_label(), nullptr);
  AttachmentWidget nameless("", std::string("file"));
  EXPECT_EQ(nameless.file_name(), "file");
  EXPECT_EQ(nameless.size_label(), nullptr);

  // The caller owns the menu. The captions also fix the order that the numbered actions below
  // depend on.
  std::unique_ptr<QMenu> menu(card.build_context_menu());
  QStringList captions;
  for (QAction* action : menu->actions()) captions << action->text();
  EXPECT_EQ(captions, QStringList({"Open", "Show in Folder", "Copy", "Copy Path"}));

  UrlSink sink;
  menu->actions()[0]->trigger();
  menu->actions()[1]->trigger();
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  QTest::mouseClick(&card, Qt::LeftButton);
  // Two come from the menu and the third from the click, which does the same as Open. Show in
  // Folder opens the folder, not the file.
  ASSERT_EQ(sink.opened.size(), 3u);
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile(path));
  EXPECT_EQ(sink.opened[1], QUrl::fromLocalFile(dir.path()));
  EXPECT_EQ(sink.opened[2], QUrl::fromLocalFile(path));

  menu->actions()[2]->trigger();
  // The data belongs to the clipboard and is replaced by the next copy, so it is read before Copy
  // Path is triggered. Copy offers the file as a URL, Copy Path its path as text.
  const QMimeData* data = QApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->urls().size(), 1);
  EXPECT_EQ(data->urls()[0], QUrl::fromLocalFile(path));
  menu->actions()[3]->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), path);
}

TEST_F(Rendering, RichUserContentAndAssistantAttachments) {
  QTemporaryDir dir;
  const std::string photo = write_png(dir.filePath("photo.png"), 800, 600);
  const std::string chart = write_png(dir.filePath("chart.png"));

  MessageWidget user("user");
  user.set_content("look");
  QByteArray png_bytes;
  {
    QFile file(qstr(chart));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    png_bytes = file.readAll();
  }
  // It has a path but no file name, and the card then reads `file`; the name is not taken from the
  // path.
  ContentPart unnamed;
  unnamed.type = "file";
  unnamed.file_path = "/tmp/x.csv";
  // The parts divide by kind: the path becomes a preview, the raw bytes an image and the file a
  // card. The text part adds to none of these lists.
  user.add_content_parts({ContentPart::from_text("look"), ContentPart::from_image_path(photo),
                          ContentPart::from_image_data(png_bytes.toStdString()), unnamed});
  ASSERT_EQ(user.previews().size(), 1u);
  EXPECT_TRUE(user.previews()[0]->loaded());
  // 800 by 600 is reduced by four with its proportions kept; the 40 by 30 picture below is small
  // enough and is not enlarged.
  EXPECT_EQ(user.previews()[0]->size(), QSize(200, 150));
  ASSERT_EQ(user.images().size(), 1u);
  EXPECT_EQ(user.images()[0]->size(), QSize(40, 30));
  ASSERT_EQ(user.file_cards().size(), 1u);
  EXPECT_EQ(user.file_cards()[0]->file_name(), "file");
  EXPECT_FALSE(user.attachments_container()->isHidden());

  // Pictures are scaled from their source again at a new interface scale.
  get_scale_manager().set_scale(2.0);
  user.rerender();
  EXPECT_EQ(user.previews()[0]->size(), QSize(400, 300));
  // Going down to half size first is the point. If the shrunken 100 by 75 picture became the new
  // source, the detail would be gone when the scale returns to 1.0.
  get_scale_manager().set_scale(0.5);
  user.rerender();
  get_scale_manager().set_scale(1.0);
  user.rerender();
  EXPECT_EQ(user.previews()[0]->size(), QSize(200, 150));
  EXPECT_EQ(user.previews()[0]->pixmap().size(), QSize(200, 150));

  MessageWidget answer("assistant");
  EXPECT_TRUE(answer.attachments_container()->isHidden());
  // Only the first two entries can be shown: the existing picture as a preview, the missing one as
  // a card under its given name. An entry without a path, with a number for one, or that is no
  // object is passed over without stopping the rest. The paths are pasted into the JSON as they
  // are, so they must not contain quotes or backslashes.
  answer.add_attachments(Json::parse(R"([
    {"file_path": ")" + chart + R"("},
    {"file_path": ")" + sstr(dir.filePath("missing.png")) + R"(", "file_name": "missing.png"},
    {"file_name": "no path"},
    {"file_path": 7},
    "junk"])"));
  ASSERT_EQ(answer.previews().size(), 1u);
  EXPECT_EQ(answer.previews()[0]->image_path(), chart);
  ASSERT_EQ(answer.file_cards().size(), 1u);
  EXPECT_EQ(answer.file_cards()[0]->file_name(), "missing.png");
  EXPECT_FALSE(answer.attachments_container()->isHidden());
  answer.add_attachments(Json::object());  // not a list: nothing
  EXPECT_EQ(answer.file_cards().size(), 1u);

  UrlSink sink;
  answer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&answer));
  // Clicking a preview opens the picture's own file, and the sink catches it before a desktop
  // viewer would start.
  QTest::mouseClick(answer.previews()[0], Qt::LeftButton);
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile(qstr(chart)));
}

}  // namespace
}  // namespace korvex

#include "test_chat_rendering.moc"
