// The input area as a real widget in an offscreen QApplication: keys, paste and drop, the
// attachment limit, pasted images written under a temporary home folder, queue mode, and
// hostile dropped files (FIFO, folder, oversized or broken pictures).
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <ostream>

#include "common/text.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/file_icons.h"
#include "gui/widgets/input_area.h"
#include "support/test_util.h"
#include "reset_appearance.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace korvex {
namespace {

// One delivery of message_submitted, copied out of the signal by the fixture's handler. Each
// emission adds an entry, so a test can check how often the area sent as well as what it sent,
// even after the widget has emptied its field and its attachments bar.
struct Submitted {
  QString text;
  std::vector<ContentPart> parts;
};

// GoogleTest builds a new fixture for each test, so widget, folders and records start fresh. Sent
// and queued messages are recorded in separate members, which lets a test prove that a message
// took one route and not the other.
class InputAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    // HOME belongs to the whole process, so its value is kept here for TearDown to put back. The
    // override has to be in place before a test pastes a picture.
    old_home = qgetenv("HOME");
    // Pasted pictures go to ~/Pictures: never the real one.
    qputenv("HOME", home.path().toUtf8());
    test::reset_appearance();
    area = std::make_unique<InputArea>();
    area->resize(600, 200);
    area->show();
    // The tests ask isVisible() of child widgets and click on them, which only means something
    // once the top-level widget is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(area.get()));
    // Without a context object the handler runs directly inside the emit, so the record is
    // complete when keyClick() or mouseClick() returns and no test has to wait for it. The
    // connection ends with the area, which TearDown destroys while the vectors it writes to still
    // exist.
    QObject::connect(area.get(), &InputArea::message_submitted, [this](const QString& text, const std::vector<ContentPart>& parts) {
      submitted.push_back({text, parts});
    });
    QObject::connect(area.get(), &InputArea::message_queued, [this](const QString& text, const std::vector<ContentPart>& parts) {
      queued << text;
      queued_parts.push_back(parts);
    });
  }
  void TearDown() override {
    // The widget goes first, so it is no longer alive when scale, language and HOME change back.
    // Those are shared by the whole process, and a value left over would reach the next test.
    area.reset();
    get_scale_manager().reset();
    get_translation_manager().set_language("en");
    qputenv("HOME", old_home);
  }

  // A small file made in the test's own folder; PNG pictures get real pixels.
  QString make_file(const QString& name, const QByteArray& bytes = "data") {
    const QString path = files.path() + QLatin1Char('/') + name;
    // The suffix test is case-sensitive, and for a .png name the bytes argument is ignored. Any
    // other name, .jpg included, gets the raw bytes, which is how a test obtains a picture file
    // that cannot be decoded.
    if (name.endsWith(QLatin1String(".png"))) {
      QImage image(40, 20, QImage::Format_RGB32);
      image.fill(Qt::darkCyan);
      EXPECT_TRUE(image.save(path, "PNG"));
    } else {
      test::write_file(sstr(path), sstr(bytes));
    }
    return path;
  }

  // Sends real key events one character at a time, so the text passes through the field's own key
  // handling and lands at the cursor, after whatever is already there.
  void type(const QString& text) { QTest::keyClicks(area->text_edit(), text); }

  // Counts by object name among all descendants. Every refusal has its own label, so two refusals
  // close together count as 2.
  int limit_messages() const {
    // Labels whose time is up are deleted later: let that happen first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return static_cast<int>(area->findChildren<QLabel*>(QStringLiteral("attachment_limit_message")).size());
  }

  // Polls until no attachment has a thumbnail pending; with no attachments it succeeds at once.
  // Done does not mean loaded: a picture that failed also stops pending, so tests ask
  // has_thumbnail() or pixmap() afterwards.
  bool wait_for_thumbnails() {
    return test::wait_until([this] {
      for (AttachmentPreview* p : area->attachments())
        if (p->thumbnail_pending()) return false;
      return true;
    });
  }

  // Both folders are deleted with their contents when the fixture is destroyed, after TearDown has
  // already dropped the widget that may refer to files in them.
  QTemporaryDir home;
  QTemporaryDir files;
  QByteArray old_home;
  std::unique_ptr<InputArea> area;
  std::vector<Submitted> submitted;
  // Filled together with queued_parts in one handler, so the same index in both describes the same
  // message.
  QStringList queued;
  std::vector<std::vector<ContentPart>> queued_parts;
};

// Escape in the field stops a running request as the stop button does, and does nothing between
// requests; what was typed stays.
TEST_F(InputAreaTest, EscapeStopsOnlyWhileProcessing) {
  QSignalSpy stops(area.get(), &InputArea::stop_requested);
  InputTextEdit* edit = area->text_edit();
  edit->setFocus();
  QTest::keyClicks(edit, QStringLiteral("draft"));
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(stops.count(), 0);
  // The same key now has to raise the signal. The count goes from 0 to 1 here and stays at 1 for
  // Shift+Escape below, so Escape with Shift held is not a stop.
  area->set_processing(true);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(stops.count(), 1);
  QTest::keyClick(edit, Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_EQ(stops.count(), 1);
  EXPECT_EQ(edit->toPlainText(), QStringLiteral("draft"));
}

TEST_F(InputAreaTest, EnterSendsAndShiftEnterBreaksTheLine) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool sends;
  };
  // Qt has separate codes for the main Return key and the keypad's Enter, and the keypad one
  // arrives with KeypadModifier set. A check for "no modifiers at all" would miss it, so both keys
  // are tried with and without Shift.
  const Case cases[] = {
      {Qt::Key_Return, Qt::NoModifier, true},
      {Qt::Key_Enter, Qt::KeypadModifier, true},
      {Qt::Key_Return, Qt::ShiftModifier, false},
      {Qt::Key_Enter, Qt::KeypadModifier | Qt::ShiftModifier, false},
  };
  for (const Case& c : cases) {
    // One widget serves all four cases. Without clearing the record and the field, the second case
    // would see two submissions or leftover text.
    submitted.clear();
    area->text_edit()->clear();
    type(QStringLiteral("hello"));
    QTest::keyClick(area->text_edit(), c.key, c.modifiers);
    if (c.sends) {
      ASSERT_EQ(submitted.size(), 1u);
      EXPECT_EQ(submitted[0].text, QStringLiteral("hello"));
      EXPECT_TRUE(submitted[0].parts.empty());
      EXPECT_TRUE(area->text_edit()->toPlainText().isEmpty()) << "no line break is left behind";
    } else {
      EXPECT_TRUE(submitted.empty());
      // Typing on shows that the cursor sits after the break. toPlainText() gives "\n" for a
      // paragraph break and for a line separator alike, so the check does not depend on which of
      // them the field inserts.
      type(QStringLiteral("world"));
      EXPECT_EQ(area->text_edit()->toPlainText(), QStringLiteral("hello\nworld"));
      QTest::keyClick(area->text_edit(), Qt::Key_Return);
      ASSERT_EQ(submitted.size(), 1u);
      EXPECT_EQ(submitted[0].text, QStringLiteral("hello\nworld"));
    }
  }
}

TEST_F(InputAreaTest, CtrlArrowsMoveByWordAndShiftExtendsTheSelection) {
  type(QStringLiteral("one two three"));
  // The text has 13 characters and the cursor starts at the end. Ctrl+Left goes to 8, the start of
  // "three"; with Shift it goes on to 4 and keeps the anchor at 8, which selects "two ".
  // Ctrl+Right without Shift then returns to 8 and drops the selection.
  QTest::keyClick(area->text_edit(), Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(area->text_edit()->textCursor().position(), 8);
  QTest::keyClick(area->text_edit(), Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(area->text_edit()->textCursor().selectedText(), QStringLiteral("two "));
  QTest::keyClick(area->text_edit(), Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(area->text_edit()->textCursor().position(), 8);
  EXPECT_FALSE(area->text_edit()->textCursor().hasSelection());
}

TEST_F(InputAreaTest, WhitespaceAloneIsNotSentAndStaysInTheField) {
  type(QStringLiteral("   "));
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  // The button is tried as well as the key, since both can start a send. The three spaces must
  // survive both attempts unchanged.
  QTest::mouseClick(area->send_button, Qt::LeftButton);
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(area->text_edit()->toPlainText(), QStringLiteral("   "));
}

TEST_F(InputAreaTest, AttachmentsBecomeContentPartsAndTheBarEmptiesOnSend) {
  const QString report = make_file(QStringLiteral("report.pdf"));
  const QString notes = make_file(QStringLiteral("notes.TXT"));
  // The content is no picture, yet is_image() is expected to be true below: the kind follows the
  // file name, not the bytes.
  const QString photo = make_file(QStringLiteral("photo.jpg"), "not really a jpeg");
  area->handle_dropped_files({report, notes, photo});
  ASSERT_EQ(area->attachments().size(), 3u);
  EXPECT_TRUE(area->attachments_bar()->isVisible());
  EXPECT_EQ(area->attachments()[0]->name(), QStringLiteral("report.pdf"));
  EXPECT_FALSE(area->attachments()[0]->is_image());
  EXPECT_TRUE(area->attachments()[2]->is_image());
  // Loading has to be over first. Before that, a missing thumbnail would only show that the result
  // had not arrived yet.
  ASSERT_TRUE(wait_for_thumbnails());
  EXPECT_FALSE(area->attachments()[2]->has_thumbnail()) << "a picture that does not load is attached without one";

  // The spaces around the letter are trimmed from the sent text, so "  a  " goes out as "a".
  type(QStringLiteral("  a  "));
  QTest::mouseClick(area->send_button, Qt::LeftButton);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].text, QStringLiteral("a"));
  // Parts come in the order of the attachments. The reference stays valid because nothing else is
  // submitted in this test; another push_back could move the vector's elements.
  const auto& parts = submitted[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "file");
  EXPECT_EQ(parts[0].file_path, sstr(report));
  EXPECT_EQ(parts[0].file_name, "report.pdf");
  EXPECT_EQ(parts[1].type, "file");
  EXPECT_EQ(parts[1].file_name, "notes.TXT");
  EXPECT_EQ(parts[2].type, "image");
  EXPECT_EQ(parts[2].image_path, sstr(photo));
  EXPECT_EQ(parts[2].mime_type, "image/png");
  EXPECT_TRUE(area->attachments().empty());
  EXPECT_FALSE(area->attachments_bar()->isVisible());
  EXPECT_TRUE(area->text_edit()->toPlainText().isEmpty());
}

TEST_F(InputAreaTest, AttachmentsAloneAreSentWithEmptyText) {
  // A spy, as the window's own tests would use, carries the parts as well.
  QSignalSpy spy(area.get(), &InputArea::message_submitted);
  ASSERT_TRUE(spy.isValid());
  area->handle_dropped_files({make_file(QStringLiteral("data.csv"))});
  // The field is empty here, but one attachment is enough to make the message worth sending,
  // unlike whitespace alone.
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_TRUE(submitted[0].text.isEmpty());
  ASSERT_EQ(submitted[0].parts.size(), 1u);
  EXPECT_EQ(submitted[0].parts[0].file_name, "data.csv");
  ASSERT_EQ(spy.count(), 1);
  // Argument 0 is the text, argument 1 the parts. A QVariant that does not hold this type yields
  // an empty vector, so the size is asserted before the first element is read.
  const auto parts = spy.at(0).at(1).value<std::vector<ContentPart>>();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "file");
}

TEST_F(InputAreaTest, RemoveButtonTakesOutOneAttachment) {
  area->handle_dropped_files({make_file(QStringLiteral("a.py")), make_file(QStringLiteral("b.md"))});
  ASSERT_EQ(area->attachments().size(), 2u);
  // A QPointer turns null when its object is destroyed, so it can be asked about the preview after
  // removal, where a raw pointer would dangle.
  QPointer<AttachmentPreview> first = area->attachments()[0];
  QTest::mouseClick(first->remove_button(), Qt::LeftButton);
  ASSERT_EQ(area->attachments().size(), 1u);
  EXPECT_EQ(area->attachments()[0]->name(), QStringLiteral("b.md"));
  // The list shrinks at once, but the widget itself may be destroyed later. Deferred deletions are
  // delivered explicitly because the test does not run inside the application's event loop.
  EXPECT_TRUE(test::wait_until([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return first.isNull();
  }));
  // Removing the last attachment also hides the bar.
  QTest::mouseClick(area->attachments()[0]->remove_button(), Qt::LeftButton);
  EXPECT_TRUE(area->attachments().empty());
  EXPECT_FALSE(area->attachments_bar()->isVisible());
}

TEST_F(InputAreaTest, EleventhAttachmentIsRefusedWithTheLimitMessage) {
  QStringList paths;
  for (int i = 0; i < 12; ++i) paths << make_file(QStringLiteral("f%1.txt").arg(i));
  area->handle_dropped_files(paths);
  // The drop is cut at the limit, not refused as a whole: f0 to f9 are attached in order, while
  // f10 and f11 are left out and share one message.
  ASSERT_EQ(area->attachments().size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(area->attachments()[i]->name(), QStringLiteral("f%1.txt").arg(i));
  EXPECT_EQ(limit_messages(), 1) << "one message for one refused drop";
  const auto labels = area->findChildren<QLabel*>(QStringLiteral("attachment_limit_message"));
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), QStringLiteral("Maximum 10 files allowed"));
  // The label sits at the top edge, centred with integer division: in an area 600 wide, a label
  // 200 wide would start at x = 200.
  EXPECT_EQ(labels[0]->y(), 0);
  EXPECT_EQ(labels[0]->x(), (area->width() - labels[0]->width()) / 2);

  // A pasted picture is refused as well, and nothing is written for it.
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  area->handle_dropped_image(image);
  EXPECT_EQ(area->attachments().size(), 10u);
  EXPECT_EQ(limit_messages(), 2);
  // A folder that does not exist lists as empty too, so this holds whether or not the Pictures
  // folder was created.
  EXPECT_TRUE(QDir(InputArea::pictures_dir()).entryList(QDir::Files).isEmpty());

  // The message goes away by itself.
  EXPECT_TRUE(test::wait_until([this] { return limit_messages() == 0; }, std::chrono::seconds(6)));
  // Only the message goes; the attachments accepted earlier stay.
  EXPECT_EQ(area->attachments().size(), 10u);
}

TEST_F(InputAreaTest, PastedImageIsWrittenToPicturesAndSentByPath) {
  QImage image(64, 32, QImage::Format_RGB32);
  image.fill(QColor(10, 200, 30));
  // Allocated with new and not deleted here, because the clipboard takes ownership in
  // setMimeData().
  auto* data = new QMimeData;
  data->setImageData(image);
  QApplication::clipboard()->setMimeData(data);
  area->text_edit()->paste();

  ASSERT_EQ(area->attachments().size(), 1u);
  EXPECT_TRUE(area->text_edit()->toPlainText().isEmpty());
  const AttachmentPreview* preview = area->attachments()[0];
  EXPECT_TRUE(preview->is_image());
  // No wait is needed: for a pasted picture the thumbnail is there as soon as paste() returns,
  // unlike dropped files, whose thumbnails may still be pending.
  EXPECT_TRUE(preview->has_thumbnail());
  // The name is "paste_", digits, an underscore and exactly six lowercase hex digits;
  // paste_12_0a1b2c.png would match.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^paste_\\d+_[0-9a-f]{6}\\.png$")).match(preview->name()).hasMatch())
      << preview->name().toStdString();
  ASSERT_TRUE(preview->file_path());
  EXPECT_EQ(*preview->file_path(), home.path() + QStringLiteral("/Pictures/") + preview->name());
  const QImage saved(*preview->file_path());
  ASSERT_FALSE(saved.isNull());
  EXPECT_EQ(saved.size(), image.size());
  // PNG is lossless, so the pixel can be compared exactly.
  EXPECT_EQ(saved.pixelColor(5, 5), QColor(10, 200, 30));

  // Copied before sending, because the send empties the attachments and the preview may not
  // outlive it.
  const QString path = *preview->file_path();
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 1u);
  ASSERT_EQ(submitted[0].parts.size(), 1u);
  EXPECT_EQ(submitted[0].parts[0].type, "image");
  EXPECT_EQ(submitted[0].parts[0].image_path, sstr(path));
  EXPECT_EQ(submitted[0].parts[0].mime_type, "image/png");
  // The file stays after the message has gone.
  EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(InputAreaTest, PastedImageThatCannotBeWrittenTravelsAsData) {
  // "Pictures" is taken by a plain file, so no folder can be made there.
  test::write_file(sstr(home.path() + QStringLiteral("/Pictures")), "x");
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(Qt::blue);
  area->handle_dropped_image(image);
  ASSERT_EQ(area->attachments().size(), 1u);
  // An empty path marks a picture that exists only in memory. On sending, the part then carries
  // image_data and no image_path; a saved picture is sent by its path.
  EXPECT_FALSE(area->attachments()[0]->file_path());
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 1u);
  ASSERT_EQ(submitted[0].parts.size(), 1u);
  const ContentPart& part = submitted[0].parts[0];
  EXPECT_EQ(part.type, "image");
  EXPECT_FALSE(part.image_path);
  ASSERT_TRUE(part.image_data);
  // The data is the base64 text of a PNG. If either decoding step failed, fromData() would return
  // a null image of size 0x0, so the size check covers both.
  const QImage decoded = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(*part.image_data)), "PNG");
  EXPECT_EQ(decoded.size(), image.size());
}

TEST_F(InputAreaTest, PasteAndDropTakeFilesAndPicturesButInsertOnlyPlainText) {
  const QString local = make_file(QStringLiteral("sheet.xlsx"));
  struct Case {
    const char* what;
    // A factory and not a finished object: each case runs twice, and the paste run gives its data
    // away to the clipboard, so every run needs its own.
    std::function<QMimeData*()> data;
    QString inserted;   // text the field holds afterwards
    int attachments;    // attachments afterwards
  };
  // The four cases set the order of precedence. Local files and pictures become attachments and
  // insert nothing, even when text comes along; web links are not attached, and without a local
  // file the plain text is inserted. HTML never reaches the field as formatting.
  const std::vector<Case> cases = {
      {"rich text", [] {
         auto* d = new QMimeData;
         d->setHtml(QStringLiteral("<b>bold</b> <a href='https://x.example'>link</a>"));
         d->setText(QStringLiteral("bold link"));
         return d;
       }, QStringLiteral("bold link"), 0},
      {"a copied local file and a web link", [&] {
         auto* d = new QMimeData;
         d->setUrls({QUrl::fromLocalFile(local), QUrl(QStringLiteral("https://example.org/a.pdf"))});
         d->setText(local);
         return d;
       }, QString(), 1},
      {"a picture", [] {
         auto* d = new QMimeData;
         QImage image(12, 12, QImage::Format_RGB32);
         image.fill(Qt::magenta);
         d->setImageData(image);
         return d;
       }, QString(), 1},
      {"a web link only", [] {
         auto* d = new QMimeData;
         d->setUrls({QUrl(QStringLiteral("https://example.org/"))});
         d->setText(QStringLiteral("https://example.org/"));
         return d;
       }, QStringLiteral("https://example.org/"), 0},
  };
  for (const Case& c : cases) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (drop ? " (drop)" : " (paste)"));
      // Every run starts from an empty field and no attachments. The loop below relies on each
      // click removing its attachment immediately.
      area->text_edit()->clear();
      while (!area->attachments().empty()) area->attachments()[0]->remove_button()->click();
      // For a drop the test stays the owner, since drag events only point to the data. For a
      // paste, release() hands it to the clipboard; keeping it as well would delete it twice.
      std::unique_ptr<QMimeData> data(c.data());
      if (drop) {
        // A scroll area such as the text field receives its drag and drop events through the
        // viewport.
        QWidget* target = area->text_edit()->viewport();
        const QPointF at(10, 10);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // In a real drag an unaccepted enter event means no drop follows. sendEvent() does not
        // enforce that, so it is checked on its own.
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
      } else {
        QApplication::clipboard()->setMimeData(data.release());
        area->text_edit()->paste();
      }
      EXPECT_EQ(area->text_edit()->toPlainText(), c.inserted);
      EXPECT_EQ(static_cast<int>(area->attachments().size()), c.attachments);
      if (c.attachments) {
        // In these cases every attachment has a path: a picture was saved under the temporary
        // home, a copied file keeps its own location.
        const QString path = *area->attachments()[0]->file_path();
        if (area->attachments()[0]->is_image())
          EXPECT_TRUE(path.startsWith(home.path() + QStringLiteral("/Pictures/paste_"))) << path.toStdString();
        else
          EXPECT_EQ(path, local);
      }
    }
  }
}

TEST_F(InputAreaTest, DroppedImageFilesGetThumbnailsAndOtherFilesTheirIcon) {
  // Only the last suffix counts: this one is a PNG, and backup.tar.gz is looked up as ".gz".
  const QString picture = make_file(QStringLiteral("Chart.PNG.png"));
  const QString drawing = make_file(QStringLiteral("logo.svg"), "<svg xmlns='http://www.w3.org/2000/svg'/>");
  const QString archive = make_file(QStringLiteral("backup.tar.gz"));
  area->handle_dropped_files({picture, drawing, archive});
  ASSERT_TRUE(wait_for_thumbnails());
  const auto& a = area->attachments();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0]->is_image());
  EXPECT_TRUE(a[0]->has_thumbnail());
  // A picture this small keeps its size; thumbnails are not enlarged.
  EXPECT_EQ(a[0]->pixmap().size(), QSize(40, 20));
  EXPECT_FALSE(a[1]->is_image()) << "an SVG is attached as a file";
  EXPECT_FALSE(a[2]->is_image());
  EXPECT_EQ(icon_for_extension(".gz"), "file_zip");
  EXPECT_EQ(icon_for_extension(".svg"), "file_generic");
  // Only whether the icons are null is compared, so the check also holds where no icon can be
  // loaded.
  EXPECT_EQ(a[2]->icon().isNull(), get_icon("file_zip").isNull());
}

TEST_F(InputAreaTest, HostileDropsAttachWithoutHangingOrReading) {
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  // /dev/zero, further down, never reaches an end. The names pipe.png and album.jpg look like
  // pictures, which invites a thumbnail attempt.
  const QString fifo = files.path() + QStringLiteral("/pipe.png");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString folder = files.path() + QStringLiteral("/album.jpg");
  ASSERT_TRUE(QDir().mkpath(folder));
  // The trailing slash is deliberate: the attachment's name must still come out as "docs" and not
  // be empty.
  const QString plain_folder = files.path() + QStringLiteral("/docs/");
  ASSERT_TRUE(QDir().mkpath(plain_folder));
  const QString missing = files.path() + QStringLiteral("/gone.gif");
  const QString device = QStringLiteral("/dev/zero");
  area->handle_dropped_files({fifo, folder, plain_folder, missing, device});
  // A loader stuck on the pipe or the device would leave its attachment pending and fail here.
  ASSERT_TRUE(wait_for_thumbnails());
  const auto& a = area->attachments();
  ASSERT_EQ(a.size(), 5u);
  for (AttachmentPreview* p : a) EXPECT_TRUE(p->pixmap().isNull()) << p->name().toStdString();
  EXPECT_EQ(a[2]->name(), QStringLiteral("docs"));
  EXPECT_FALSE(a[2]->is_image());
  EXPECT_EQ(a[4]->name(), QStringLiteral("zero"));
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 1u);
  // Having no thumbnail does not exclude an entry: all five are sent, even the path that does not
  // exist.
  EXPECT_EQ(submitted[0].parts.size(), 5u);
}

TEST(ThumbnailLoader, ReadsOnlyBoundedRegularPictures) {
  QTemporaryDir dir;
  const QString big = dir.path() + QStringLiteral("/big.png");
  QImage image(1000, 500, QImage::Format_RGB32);
  image.fill(Qt::yellow);
  ASSERT_TRUE(image.save(big));
  // The longer side is brought down to 100 and the proportions stay: 1000x500 becomes 100x50.
  const QImage thumb = load_thumbnail_image(big, 100);
  EXPECT_EQ(thumb.size(), QSize(100, 50));
  // The third argument limits the file size in bytes. A PNG's signature and header chunk alone
  // take more than 16, so the picture that loaded above is now refused.
  EXPECT_TRUE(load_thumbnail_image(big, 100, 16).isNull()) << "over the byte limit";
  EXPECT_TRUE(load_thumbnail_image(dir.path(), 100).isNull());
  const QString broken = dir.path() + QStringLiteral("/broken.png");
  // Starts with the real PNG signature, so it can be recognised as a PNG and then fail while being
  // decoded.
  test::write_file(sstr(broken), "\x89PNG\r\n\x1a\n garbage");
  EXPECT_TRUE(load_thumbnail_image(broken, 100).isNull());
  const QString fifo = dir.path() + QStringLiteral("/fifo.png");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  EXPECT_TRUE(load_thumbnail_image(fifo, 100).isNull());
  EXPECT_TRUE(load_thumbnail_image(QStringLiteral("/dev/zero"), 100).isNull());
}

TEST_F(InputAreaTest, QueueModeQueuesTextWithItsAttachmentsAndOffersStop) {
  QSignalSpy stops(area.get(), &InputArea::stop_requested);
  EXPECT_FALSE(area->stop_button->isVisible());
  EXPECT_EQ(area->text_edit()->placeholderText(), QStringLiteral("Type your message... (Enter to send, Shift+Enter for new line)"));

  area->set_processing(true);
  EXPECT_TRUE(area->stop_button->isVisible());
  // The send button has to stay usable while a request runs, because it is what adds to the queue.
  EXPECT_TRUE(area->send_button->isEnabled());
  EXPECT_EQ(area->text_edit()->placeholderText(), QStringLiteral("Type to add to queue..."));

  const QString docx = make_file(QStringLiteral("x.docx"));
  area->handle_dropped_files({docx});
  type(QStringLiteral("and then this"));
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  EXPECT_EQ(queued, QStringList{QStringLiteral("and then this")});
  ASSERT_EQ(queued_parts.size(), 1u);
  ASSERT_EQ(queued_parts[0].size(), 1u);
  EXPECT_EQ(queued_parts[0][0].type, "file");
  EXPECT_EQ(queued_parts[0][0].file_path, sstr(docx));
  EXPECT_TRUE(submitted.empty());
  EXPECT_TRUE(area->attachments().empty()) << "the attachments went with the queued text";
  EXPECT_TRUE(area->text_edit()->toPlainText().isEmpty());

  // Attachments alone while processing are queued too.
  const QString json = make_file(QStringLiteral("y.json"));
  area->handle_dropped_files({json});
  // This time the button is used and the field is empty. The queue gets an empty text paired with
  // one part, so the two lists stay aligned.
  QTest::mouseClick(area->send_button, Qt::LeftButton);
  ASSERT_EQ(queued.size(), 2);
  EXPECT_EQ(queued[1], QString());
  ASSERT_EQ(queued_parts[1].size(), 1u);
  EXPECT_EQ(queued_parts[1][0].file_path, sstr(json));
  EXPECT_TRUE(area->attachments().empty());

  QTest::mouseClick(area->stop_button, Qt::LeftButton);
  EXPECT_EQ(stops.count(), 1);

  // The window disables the whole area during compaction: the stop button too.
  area->setEnabled(false);
  QTest::mouseClick(area->stop_button, Qt::LeftButton);
  EXPECT_EQ(stops.count(), 1);
  // Enabling the parent brings its children back, so the rest of the test can type again.
  area->setEnabled(true);

  // Back in normal mode the next message goes out through message_submitted. It is the only entry
  // there, so the area did not send the two queued ones again by itself.
  area->set_processing(false);
  EXPECT_FALSE(area->stop_button->isVisible());
  EXPECT_EQ(area->text_edit()->placeholderText(), QStringLiteral("Type your message... (Enter to send, Shift+Enter for new line)"));
  type(QStringLiteral("new request"));
  QTest::keyClick(area->text_edit(), Qt::Key_Return);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].text, QStringLiteral("new request"));
}

TEST_F(InputAreaTest, PlaceholderFollowsLanguageAndSizesFollowScale) {
  // Queue mode is set before the language changes, so apply_translations() has to choose the queue
  // text. Leaving the mode afterwards shows the other Russian text without a second call.
  area->set_processing(true);
  get_translation_manager().set_language("ru");
  area->apply_translations();
  EXPECT_EQ(area->text_edit()->placeholderText(), QStringLiteral("Введите сообщение в очередь..."));
  area->set_processing(false);
  EXPECT_EQ(area->text_edit()->placeholderText(),
            QStringLiteral("Введите сообщение... (Enter - отправить, Shift+Enter - новая строка)"));
  get_translation_manager().set_language("en");
  area->apply_translations();
  EXPECT_EQ(area->text_edit()->placeholderText(),
            QStringLiteral("Type your message... (Enter to send, Shift+Enter for new line)"));

  // Attached before the scale changes, so rerender() has to resize a preview that already exists
  // and not only the area's own widgets.
  area->handle_dropped_files({make_file(QStringLiteral("s.txt"))});
  get_scale_manager().set_scale(2.0);
  area->rerender();
  // The numbers below are sizes at scale 2.0; a proportional size of 15 at 1.0 would read 30 here.
  // TearDown resets the scale for the next test.
  EXPECT_EQ(area->send_button->width(), 80);
  EXPECT_EQ(area->text_edit()->maximumHeight(), 200);
  EXPECT_EQ(area->text_edit()->font().pixelSize(), 30);
  EXPECT_EQ(area->attachments()[0]->height(), 88);
  EXPECT_EQ(area->attachments()[0]->remove_button()->size(), QSize(48, 48));
}

}  // namespace
}  // namespace korvex
