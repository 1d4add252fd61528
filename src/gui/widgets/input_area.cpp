/*
 * Turns what the user types, pastes or drops into a text plus a list of content parts, and sends
 * both out through one signal. The text field sorts its input: keys become submit or stop
 * requests, local files and images become attachment signals, and the remaining text is inserted
 * plain. The input area answers those signals by building preview rows, whose order is the order
 * of the parts sent later. Submitting reads the field and the previews, emits either the submitted
 * or the queued signal depending on the processing flag, and then removes the previews. Image
 * files are decoded on a pool thread and their pictures set back on the GUI thread; sizes and
 * colours are computed again in the rerender methods.
 */
#include "gui/widgets/input_area.h"

#include <algorithm>
#include <filesystem>

#include <QBuffer>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "gui/accessible.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/file_icons.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

// Thumbnails are kept no larger than this: enough for the largest interface scale on a
// high-density screen, and a pasted screenshot is not held twice at full size.
constexpr int THUMBNAIL_SOURCE_SIDE = 256;

// Only shrinks, keeping the proportions: with a side of 256, a 1920x1080 picture becomes 256x144,
// while a 100x40 one comes back unchanged.
QImage fit_within(const QImage& image, int side) {
  if (image.width() <= side && image.height() <= side) return image;
  return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The last component of a path; a folder given with a trailing separator keeps its name.
QString last_component(QString path) {
  while (path.size() > 1 && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))) path.chop(1);
  // Both separators count, and the later one wins. A missing one gives -1, so a bare name has a
  // cut of -1 and is returned whole. "/home/docs/" first loses its trailing slash and then gives
  // "docs"; a lone "/" is kept by the loop and gives an empty name.
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return cut < 0 ? path : path.mid(cut + 1);
}

// The last suffix with its dot, in lower case; a name that only begins with a dot has none.
std::string lower_extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // Covers both no dot (-1) and a leading dot (0): ".profile" gives an empty string, "photo.JPG"
  // gives ".jpg" and "a.tar.gz" gives ".gz".
  if (dot <= 0) return {};
  return to_lower_unicode(sstr(name.mid(dot)));
}

// The image goes through the checked opener: even in our own folder the name could already
// be taken by something that is not a regular file.
bool save_png(const QImage& image, const QString& path) {
  const OpenedFile opened = open_regular_file(path_from_text(sstr(path)), "wb");
  if (!opened.file) return false;
  QFile file;
  // With AutoCloseHandle the QFile takes over the C handle once open succeeds, and close() then
  // closes it. If open fails the handle is still ours, hence the fclose in that branch.
  if (!file.open(opened.file, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    std::fclose(opened.file);
    return false;
  }
  const bool written = image.save(&file, "PNG");
  file.close();
  return written;
}

}  // namespace

// _load_thumbnail runs this on a pool thread, so it works with QImage and touches no widget or
// QPixmap, which belong to the GUI thread.
QImage load_thumbnail_image(const QString& path, int max_side, qint64 byte_limit) {
  // A negative limit is raised to 0 before the cast; as an unsigned size, -1 would otherwise
  // become an enormous limit.
  const FileBytes read = read_file_bounded(path_from_text(sstr(path)), static_cast<std::size_t>(std::max<qint64>(byte_limit, 0)));
  if (read.error || read.special || read.too_large) return {};
  // fromRawData does not copy: the array points into `read`, which must therefore outlive the
  // buffer and the reader. Declaring it before them guarantees that.
  QByteArray bytes = QByteArray::fromRawData(read.bytes.data(), static_cast<qsizetype>(read.bytes.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Applies the orientation stored in the file, so photos taken sideways appear upright. The limit
  // is the same for both sides, so a quarter turn after scaling still fits it.
  reader.setAutoTransform(true);
  // The size is asked for before the pixels are decoded, so the reduction can be part of the
  // decoding: 4000x3000 with a max_side of 256 is read as 256x192. Formats that cannot tell their
  // size in advance give an invalid one and are read unscaled.
  const QSize size = reader.size();
  // Formats that can decode at a lower resolution do so; the others are scaled after decoding.
  if (size.isValid() && (size.width() > max_side || size.height() > max_side))
    reader.setScaledSize(size.scaled(max_side, max_side, Qt::KeepAspectRatio));
  return reader.read();
}

// ---------------------------------------------------------------------------------------------
// InputTextEdit

InputTextEdit::InputTextEdit(QWidget* parent) : QTextEdit(parent) {
  setAcceptRichText(false);
  setAcceptDrops(true);
  // Tab leaves the field for the window's buttons: keyboard users have no other way out.
  setTabChangesFocus(true);
}

// Handles sending, Escape and word movement itself and accepts those events, so they do not travel
// on to the parent widget. Other keys go to QTextEdit.
void InputTextEdit::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // Only Shift makes a line break; Enter with another modifier, such as Ctrl, still submits.
    // Key_Enter is the key on the numeric keypad.
    if (mods & Qt::ShiftModifier) {
      // Inserting through the cursor replaces a selection, if there is one. It does not scroll the
      // view, so the new line has to be brought into sight explicitly.
      textCursor().insertText(QStringLiteral("\n"));
      ensureCursorVisible();
    } else {
      Q_EMIT submit_requested();
    }
    event->accept();
    return;
  }
  if (key == Qt::Key_Escape && mods == Qt::NoModifier) {
    Q_EMIT escape_pressed();
    event->accept();
    return;
  }
  if ((key == Qt::Key_Left || key == Qt::Key_Right) && (mods & Qt::ControlModifier) && !(mods & Qt::AltModifier)) {
    // KeepAnchor leaves the selection's start where it is, so Ctrl+Shift+arrow extends the
    // selection by a word, while MoveAnchor drops it.
    const auto mode = (mods & Qt::ShiftModifier) ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
    moveCursor(key == Qt::Key_Left ? QTextCursor::PreviousWord : QTextCursor::NextWord, mode);
    event->accept();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

// Shared by paste and drop. URLs that are not local files are skipped, and if none are left the
// image is tried next: a picture dragged from a web page with a web address and pixel data is
// attached as an image. A web link alone gives false, so the caller can insert it as text.
bool InputTextEdit::_take_attachments(const QMimeData* source) {
  if (!source) return false;
  if (source->hasUrls()) {
    QStringList paths;
    for (const QUrl& url : source->urls())
      if (url.isLocalFile()) paths << url.toLocalFile();
    if (!paths.isEmpty()) {
      Q_EMIT files_dropped(paths);
      return true;
    }
  }
  if (source->hasImage()) {
    const QImage image = qvariant_cast<QImage>(source->imageData());
    if (!image.isNull()) {
      Q_EMIT image_pasted(image);
      return true;
    }
  }
  return false;
}

// QTextEdit asks this before it offers to insert something. With rich text off the base class
// looks only for text, so files and images must be admitted here.
bool InputTextEdit::canInsertFromMimeData(const QMimeData* source) const {
  return source && (source->hasUrls() || source->hasImage() || QTextEdit::canInsertFromMimeData(source));
}

void InputTextEdit::insertFromMimeData(const QMimeData* source) {
  if (_take_attachments(source)) return;
  // Data from a browser or word processor often carries HTML beside the text; taking the text
  // alone leaves the formatting behind.
  if (source && source->hasText()) {
    insertPlainText(source->text());
    return;
  }
  QTextEdit::insertFromMimeData(source);
}

// A drop is delivered only if the drag was accepted first. The test looks just at the kind of
// data; whether the URLs are local files is settled in dropEvent.
void InputTextEdit::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* data = event->mimeData();
  if (data && (data->hasUrls() || data->hasImage())) {
    event->acceptProposedAction();
    return;
  }
  QTextEdit::dragEnterEvent(event);
}

// Repeats the test of dragEnterEvent, since QTextEdit would otherwise judge the move by its own
// rules for text and could refuse a file the enter event had accepted.
void InputTextEdit::dragMoveEvent(QDragMoveEvent* event) {
  const QMimeData* data = event->mimeData();
  if (data && (data->hasUrls() || data->hasImage())) {
    event->acceptProposedAction();
    return;
  }
  QTextEdit::dragMoveEvent(event);
}

// Data that yields no attachment, such as a web link or plain text, goes on to QTextEdit, which
// inserts it at the drop position.
void InputTextEdit::dropEvent(QDropEvent* event) {
  if (_take_attachments(event->mimeData())) {
    event->acceptProposedAction();
    return;
  }
  QTextEdit::dropEvent(event);
}

// ---------------------------------------------------------------------------------------------
// AttachmentPreview

AttachmentPreview::AttachmentPreview(const QString& name, const std::optional<QString>& file_path, bool is_image,
                                     const QPixmap& pixmap, const QIcon& icon, QWidget* parent)
    : QFrame(parent), _name(name), _file_path(file_path), _is_image(is_image), _pixmap(pixmap), _icon(icon) {
  // The style sheet in rerender() selects the frame by this name, so the border and background do
  // not spread to the labels inside. Changing one means changing the other.
  setObjectName(QStringLiteral("attachment_preview"));
  setFrameShape(QFrame::StyledPanel);
  _layout = new QHBoxLayout(this);
  // A dropped image arrives with neither pixmap nor icon, so its row starts without a thumbnail
  // label; set_pixmap() adds one once the picture is read.
  if (!_pixmap.isNull() || !_icon.isNull()) _ensure_thumbnail_label();
  _name_label = new QLabel(_name, this);
  // File names are arbitrary text: with automatic detection, a name containing tags could be shown
  // as formatted text.
  _name_label->setTextFormat(Qt::PlainText);
  _name_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  _layout->addWidget(_name_label, 1);
  _remove_button = new QPushButton(this);
  _remove_button->setCursor(Qt::PointingHandCursor);
  // The button shows only an icon, so a screen reader needs a text for it; the file name tells the
  // buttons of several rows apart.
  _remove_button->setAccessibleName(_name);
  _layout->addWidget(_remove_button);
  connect(_remove_button, &QPushButton::clicked, this, [this] { Q_EMIT removed(this); });
  rerender();
}

// Can be called repeatedly; only the first call creates the label. Position 0 keeps the thumbnail
// left of the name even when it is added after the other widgets.
void AttachmentPreview::_ensure_thumbnail_label() {
  if (_thumbnail) return;
  _thumbnail = new QLabel(this);
  _thumbnail->setAlignment(Qt::AlignCenter);
  _layout->insertWidget(0, _thumbnail);
}

// The pending flag is cleared before the signal goes out, so a listener already sees the final
// state. A null pixmap changes nothing on screen, but the signal is still sent, so waiting for it
// ends in both cases.
void AttachmentPreview::set_pixmap(const QPixmap& pixmap) {
  _thumbnail_pending = false;
  if (!pixmap.isNull()) {
    _pixmap = pixmap;
    _ensure_thumbnail_label();
    rerender();
  }
  Q_EMIT thumbnail_ready();
}

void AttachmentPreview::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  setFixedHeight(scaled_px(44));
  _layout->setContentsMargins(scaled_px(6), scaled_px(2), scaled_px(6), scaled_px(2));
  _layout->setSpacing(scaled_px(6));
  setStyleSheet(QStringLiteral("QFrame#attachment_preview { background-color: %1; border-radius: %2px; "
                               "border: 1px solid %3; }")
                    .arg(c.card_bg)
                    .arg(scaled_px(4))
                    .arg(c.card_border));
  if (_thumbnail) {
    const QSize box = scaled_size(32, 32);
    _thumbnail->setFixedSize(box);
    _thumbnail->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; }"));
    // Scales from the stored source rather than from what the label shows, so repeated changes of
    // the interface scale do not blur the picture. A 256x144 source in a 32x32 box becomes 32x18,
    // centred by the label.
    if (!_pixmap.isNull())
      _thumbnail->setPixmap(_pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else
      _thumbnail->setPixmap(_icon.pixmap(box));
  }
  _name_label->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                            "font-size: %2px; }")
                                 .arg(c.text_primary)
                                 .arg(scaled_px(11)));
  _remove_button->setIcon(get_icon("close"));
  _remove_button->setIconSize(scaled_size(16, 16));
  _remove_button->setFixedSize(scaled_size(24, 24));
  // The radius of 12 is half the button's side of 24, which makes the hover background a circle.
  _remove_button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; "
                                               "border-radius: %1px; padding: 0; } "
                                               "QPushButton:hover { background: %2; }")
                                    .arg(scaled_px(12))
                                    .arg(c.hover_overlay));
}

// ---------------------------------------------------------------------------------------------
// InputArea

const std::vector<std::string>& InputArea::IMAGE_EXTENSIONS() {
  static const std::vector<std::string> extensions = {".bmp", ".gif", ".jpg", ".jpeg", ".webp", ".png"};
  return extensions;
}

QString InputArea::pictures_dir() { return qstr(home_dir()) + QStringLiteral("/Pictures"); }

InputArea::InputArea(QWidget* parent) : QWidget(parent) {
  // Known by name to the meta-type system, so that queued connections and signal spies of
  // the window can carry the parts.
  qRegisterMetaType<std::vector<ContentPart>>("std::vector<korvex::ContentPart>");
  _main_layout = new QVBoxLayout(this);
  _row_layout = new QHBoxLayout;
  _row_layout->setContentsMargins(0, 0, 0, 0);
  _text_column = new QVBoxLayout;
  _text_column->setContentsMargins(0, 0, 0, 0);
  _button_column = new QVBoxLayout;
  _button_column->setContentsMargins(0, 0, 0, 0);

  _attachments_bar = new QWidget(this);
  _attachments_bar->setObjectName(QStringLiteral("attachments_bar"));
  _attachments_layout = new QVBoxLayout(_attachments_bar);
  _attachments_layout->setContentsMargins(0, 0, 0, 0);
  // The bar stays hidden while it has no rows, so an empty one takes no space above the field.
  _attachments_bar->hide();

  _text_edit = new InputTextEdit(this);
  _text_edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  set_accessible_key(_text_edit, "placeholder_default");

  send_button = new QPushButton(QStringLiteral("➤"), this);
  send_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  set_accessible_key(send_button, "tooltip_send");
  stop_button = new QPushButton(QStringLiteral("■"), this);
  stop_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  set_accessible_key(stop_button, "tooltip_stop");
  stop_button->hide();

  _text_column->addWidget(_attachments_bar);
  _text_column->addWidget(_text_edit);
  _button_column->addWidget(send_button);
  _button_column->addWidget(stop_button);
  _row_layout->addLayout(_text_column, 1);
  _row_layout->addLayout(_button_column);
  _main_layout->addLayout(_row_layout);

  // Enter and the send button lead to the same slot, so both follow the same rules for empty
  // messages and for queueing.
  connect(_text_edit, &InputTextEdit::submit_requested, this, &InputArea::_on_submit);
  connect(_text_edit, &InputTextEdit::image_pasted, this, &InputArea::handle_dropped_image);
  connect(_text_edit, &InputTextEdit::files_dropped, this, &InputArea::handle_dropped_files);
  connect(send_button, &QPushButton::clicked, this, &InputArea::_on_submit);
  connect(stop_button, &QPushButton::clicked, this, &InputArea::stop_requested);
  // Escape in the field stops the running request, as the stop button does.
  connect(_text_edit, &InputTextEdit::escape_pressed, this, [this] {
    if (_processing) Q_EMIT stop_requested();
  });

  // These come last because they use the widgets and layouts created above.
  _apply_placeholder();
  rerender();
}

void InputArea::_apply_placeholder() {
  // The namespace is spelled out because a plain tr() inside a QObject class would find
  // QObject::tr instead.
  _text_edit->setPlaceholderText(korvex::tr(_processing ? "placeholder_queue" : "placeholder_default"));
}

// The flag is set first because the placeholder text depends on it. The send button stays visible
// during a request, since submitting then queues the message. Focus returns to the field only when
// processing ends.
void InputArea::set_processing(bool processing) {
  _processing = processing;
  _apply_placeholder();
  stop_button->setVisible(processing);
  if (!processing) _text_edit->setFocus();
}

void InputArea::set_focus() { _text_edit->setFocus(); }

void InputArea::apply_translations() { _apply_placeholder(); }

// Must run again after the theme or interface scale changes. It passes the call on to the
// previews, which compute their own sizes and colours.
void InputArea::rerender() {
  const QString button_font = QStringLiteral("QPushButton { font-size: %1px; }").arg(scaled_px(16));
  for (QPushButton* button : {send_button, stop_button}) {
    button->setFixedWidth(scaled_px(40));
    button->setStyleSheet(button_font);
  }
  _text_edit->setMaximumHeight(scaled_px(100));
  QFont font = _text_edit->font();
  font.setPixelSize(scaled_px(15));
  font.setWeight(QFont::Normal);
  _text_edit->setFont(font);
  _main_layout->setContentsMargins(scaled_px(8), scaled_px(4), scaled_px(8), scaled_px(8));
  _main_layout->setSpacing(scaled_px(4));
  _row_layout->setSpacing(scaled_px(4));
  _text_column->setSpacing(scaled_px(4));
  _button_column->setSpacing(scaled_px(4));
  _attachments_layout->setSpacing(scaled_px(4));
  for (AttachmentPreview* preview : _attachments) preview->rerender();
}

void InputArea::_show_limit_message() {
  const ThemeColors& c = get_theme_manager().colors();
  auto* label = new QLabel(
      korvex::tr("attachment_limit_reached", {{QStringLiteral("count"), QString::number(MAX_ATTACHMENTS)}}), this);
  label->setObjectName(QStringLiteral("attachment_limit_message"));
  label->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: white; padding: %2px %3px; "
                                      "border-radius: %4px; font-size: %5px; }")
                           .arg(c.warning)
                           .arg(scaled_px(6))
                           .arg(scaled_px(12))
                           .arg(scaled_px(4))
                           .arg(scaled_px(12)));
  // Applies the style sheet now, so that adjustSize() counts its padding and font size. The label
  // is in no layout and floats over the top edge, centred: in an area 600 wide, a label of 200
  // sits at x = 200.
  label->ensurePolished();
  label->adjustSize();
  label->move((width() - label->width()) / 2, 0);
  label->raise();
  label->show();
  // The label is the timer's context object: if the area is destroyed first and takes the label
  // with it, the call is dropped.
  QTimer::singleShot(LIMIT_MESSAGE_MS, label, &QObject::deleteLater);
}

// The bar, as the preview's parent, owns it; _attachments holds plain pointers in the order of
// adding, so a preview must leave that list before it is deleted.
void InputArea::_add_preview(AttachmentPreview* preview) {
  _attachments.push_back(preview);
  _attachments_layout->addWidget(preview);
  connect(preview, &AttachmentPreview::removed, this, &InputArea::_remove_attachment);
}

void InputArea::handle_dropped_image(const QImage& image) {
  if (image.isNull()) return;  // nothing to attach; the window forwards whatever it got
  // Checked before anything is written, so a refused picture leaves no file behind.
  if (static_cast<int>(_attachments.size()) >= MAX_ATTACHMENTS) {
    _show_limit_message();
    return;
  }
  const QString folder = pictures_dir();
  std::error_code ec;
  // An error here is not reported by itself: if the folder cannot be used, save_png() fails and
  // the picture takes the route through memory below.
  fs::create_directories(path_from_text(sstr(folder)), ec);
  // The seconds alone would repeat for two pastes within one second; six hexadecimal digits of a
  // random UUID keep such names apart, as in paste_1700000000_3fa9c1.png.
  const QString name = QStringLiteral("paste_%1_%2.png")
                           .arg(QDateTime::currentSecsSinceEpoch())
                           .arg(QUuid::createUuid().toString(QUuid::Id128).left(6));
  const QString path = folder + QLatin1Char('/') + name;
  const QPixmap thumbnail = QPixmap::fromImage(fit_within(image, THUMBNAIL_SOURCE_SIDE));
  if (save_png(image, path)) {
    _add_preview(new AttachmentPreview(name, path, true, thumbnail, {}, _attachments_bar));
  } else {
    // Without its file the picture would be lost on the way to the model: it goes as data.
    auto* preview = new AttachmentPreview(name, std::nullopt, true, thumbnail, {}, _attachments_bar);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    preview->set_image_data(std::move(png));
    _add_preview(preview);
  }
  _attachments_bar->show();
  rerender();
}

void InputArea::handle_dropped_files(const QStringList& paths) {
  const auto& images = IMAGE_EXTENSIONS();
  for (const QString& path : paths) {
    // Tested for each file, so a drop can be taken in part: with 8 attached and 5 dropped, the
    // first two are added, the message appears once and the other three are left out.
    if (static_cast<int>(_attachments.size()) >= MAX_ATTACHMENTS) {
      _show_limit_message();
      break;
    }
    const QString name = last_component(path);
    const std::string extension = lower_extension(name);
    const bool is_image = std::find(images.begin(), images.end(), extension) != images.end();
    // Nothing of the file is touched here: a stalled mount or a FIFO must not hold the window.
    // An image's thumbnail is read in the background; other files show their type's icon.
    auto* preview = is_image ? new AttachmentPreview(name, path, true, {}, {}, _attachments_bar)
                             : new AttachmentPreview(name, path, false, {}, get_icon(icon_for_extension(extension)),
                                                     _attachments_bar);
    _add_preview(preview);
    if (is_image) _load_thumbnail(preview, path);
  }
  if (!_attachments.empty()) {
    _attachments_bar->show();
    rerender();
  }
}

void InputArea::_load_thumbnail(AttachmentPreview* preview, const QString& path) {
  preview->set_thumbnail_pending();
  // The watcher is a child of the preview, and the preview is also the context of the connection.
  // If the row is removed while the file is being read, the result is discarded and the lambda
  // never touches a deleted preview.
  auto* watcher = new QFutureWatcher<QImage>(preview);
  connect(watcher, &QFutureWatcher<QImage>::finished, preview, [preview, watcher] {
    const QImage image = watcher->result();
    watcher->deleteLater();
    // The conversion to QPixmap happens here, on the GUI thread. A failed read gives a null image
    // and so a null pixmap, which set_pixmap() accepts.
    preview->set_pixmap(QPixmap::fromImage(image));
  });
  // Set after connecting, so that the finished signal cannot be missed, however quickly the read
  // ends.
  watcher->setFuture(QtConcurrent::run(load_thumbnail_image, path, THUMBNAIL_SOURCE_SIDE, THUMBNAIL_SOURCE_LIMIT));
}

void InputArea::_remove_attachment(AttachmentPreview* preview) {
  const auto it = std::find(_attachments.begin(), _attachments.end(), preview);
  // A preview no longer in the list has already been removed and only awaits deletion, so a second
  // signal from it does nothing.
  if (it == _attachments.end()) return;
  _attachments.erase(it);
  _attachments_layout->removeWidget(preview);
  preview->hide();
  // Later: the remove button that sent this is still on the stack.
  preview->deleteLater();
  if (_attachments.empty()) _attachments_bar->hide();
  rerender();
}

// Deletes the previews later, as _remove_attachment() does, and hides them at once so they do not
// linger on screen until the event loop deletes them.
void InputArea::_clear_attachments() {
  for (AttachmentPreview* preview : _attachments) {
    _attachments_layout->removeWidget(preview);
    preview->hide();
    preview->deleteLater();
  }
  _attachments.clear();
  _attachments_bar->hide();
}

// Gives one part per attachment, in the order shown: an image with a file goes by its path,
// another file by path and name, and an image without a file as its bytes. An image with neither,
// because encoding it failed too, adds nothing. Thumbnails play no part, so sending need not wait
// for one still loading.
std::vector<ContentPart> InputArea::_collect_content_parts() const {
  std::vector<ContentPart> parts;
  for (const AttachmentPreview* preview : _attachments) {
    if (preview->is_image() && preview->file_path()) {
      parts.push_back(ContentPart::from_image_path(sstr(*preview->file_path()), "image/png"));
    } else if (preview->file_path()) {
      parts.push_back(ContentPart::from_file(sstr(*preview->file_path()), sstr(preview->name())));
    } else if (preview->is_image() && !preview->image_data().isEmpty()) {
      parts.push_back(ContentPart::from_image_data(sstr(preview->image_data()), "image/png"));
    }
  }
  return parts;
}

void InputArea::_on_submit() {
  const QString text = qstr(trim(sstr(_text_edit->toPlainText())));
  std::vector<ContentPart> parts = _collect_content_parts();
  // Spaces and line breaks alone count as empty, and the field is then left as it is. Attachments
  // without text are enough for a message, which goes out with an empty text.
  if (text.isEmpty() && parts.empty()) return;
  // Text and parts have been copied out by now, so clearing the field here and the previews at the
  // end does not affect what the signal carries.
  _text_edit->clear();
  if (_processing) {
    // Queued messages keep their attachments: they go with the text when its turn comes.
    Q_EMIT message_queued(text, parts);
  } else {
    Q_EMIT message_submitted(text, parts);
  }
  _clear_attachments();
}

}  // namespace korvex
