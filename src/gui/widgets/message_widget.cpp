/*
 * Draws one conversation entry: a frame coloured by role, with a caption, the text, and below it
 * an area of pictures and file cards that stays hidden until something is added. The message keeps
 * its text whole and converts it again on every change, so streamed chunks and full replacements
 * share one path. Picture sources, whether path, bytes or base64, are decoded to a pixmap first,
 * and the ones that fail come out as a null pixmap. Each widget has a rerender step that reapplies
 * theme colours and scaled sizes; the message passes it on to its children, so calling it on the
 * message is enough after a theme or scale change.
 */
#include "gui/widgets/message_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "common/files.h"
#include "common/paths.h"
#include "common/size_text.h"
#include "common/text.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/tooltip.h"
#include "gui/translations.h"

namespace korvex {

// Entries are lower case and include the dot, the form file_extension returns; an entry written
// any other way would never match.
const std::set<std::string>& IMAGE_EXTENSIONS() {
  static const std::set<std::string> set = {".bmp", ".gif", ".jpg", ".png", ".svg", ".jpeg", ".webp"};
  return set;
}

// Returns the last extension in lower case with its dot, or an empty string. "Photo.JPG" gives
// ".jpg" and "a.tar.gz" gives ".gz". Leading dots belong to the name, so for ".bashrc" start moves
// to 1, the last dot is at 0, and there is no extension.
std::string file_extension(const std::string& path) {
  std::size_t start = path.find_last_of("/\\");
  start = start == std::string::npos ? 0 : start + 1;
  while (start < path.size() && path[start] == '.') ++start;
  // The search covers the whole path, so the dot may lie in a directory name. In "/home/a.b/notes"
  // it is at 7 while the name starts at 10, and the comparison with start rejects it.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  return sstr(qstr(path.substr(dot)).toLower());
}

std::string icon_for_path(const std::string& path) {
  return icon_for_extension(file_extension(path));
}

std::string format_file_size(std::uint64_t size_bytes) { return format_size(size_bytes); }

namespace {

// Shrinks a picture to the box with its proportions kept; a null source gives a null result. With
// a 400 by 300 box, an 800 by 200 picture becomes 400 by 100, since the width is the tighter
// limit.
QPixmap scaled_within(const QPixmap& source, int width, int height) {
  if (source.isNull()) return {};
  // Fit within the box: a small picture keeps its own size rather than being blown up.
  if (source.width() <= width && source.height() <= height) return source;
  return source.scaled(QSize(width, height), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Pictures come from paths of tools and users: only a regular file is read, so a pipe or a
// device in its place cannot block the window.
QPixmap load_image_file(const std::string& path) {
  if (path.empty()) return {};
  const FileBytes read = read_file_bounded(path_from_text(path), MAX_PICTURE_BYTES);
  // Every failure, here or in the decoding below, ends in a null pixmap rather than an error, so
  // callers have to test isNull.
  if (read.error || read.special || read.too_large) return {};
  // No format is passed, so Qt recognises it from the bytes: a PNG file named .jpg still loads.
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(read.bytes.data()), static_cast<int>(read.bytes.size())))
    return {};
  return QPixmap::fromImage(image);
}

// Opens the file with the desktop's default application. An empty path is ignored because a card
// may have only a name. fromLocalFile is needed so that characters such as "#" or "%" in a file
// name are not read as URL syntax.
void open_local_file(const std::string& path) {
  if (path.empty()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(path)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ImageWidget::ImageWidget(const QPixmap& pixmap, QWidget* parent) : QLabel(parent), _source(pixmap) { rerender(); }

// Scales from the kept source each time, not from the pixmap on show, so repeated scale changes do
// not add up to a blurred picture.
void ImageWidget::rerender() {
  const QPixmap shown = scaled_within(_source, scaled_px(IMAGE_MAX_WIDTH), scaled_px(IMAGE_MAX_HEIGHT));
  setPixmap(shown);
  setFixedSize(shown.size());
  setStyleSheet(QStringLiteral("QLabel { background: transparent; border-radius: %1px; }").arg(scaled_px(4)));
}

// The picture is read once, here; later rerenders reuse the pixmap and do not notice a changed
// file. The tooltip with the path is registered even when loading fails.
ImagePreviewWidget::ImagePreviewWidget(const std::string& image_path, QWidget* parent)
    : QLabel(parent), _path(image_path), _source(load_image_file(image_path)) {
  setCursor(Qt::PointingHandCursor);
  get_tooltip_manager().register_text(this, qstr(_path));
  rerender();
}

void ImagePreviewWidget::rerender() {
  setStyleSheet(QStringLiteral("QLabel { background: transparent; border-radius: %1px; }").arg(scaled_px(4)));
  // A picture that could not be loaded keeps its style, tooltip and click action but gets no
  // pixmap and no fixed size.
  if (_source.isNull()) return;
  const QPixmap shown = scaled_within(_source, scaled_px(PREVIEW_MAX_WIDTH), scaled_px(PREVIEW_MAX_HEIGHT));
  setPixmap(shown);
  setFixedSize(shown.size());
}

// Only the left button opens the file; other buttons keep the label's default handling.
void ImagePreviewWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    open_local_file(_path);
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

// ---------------------------------------------------------------------------------------------

AttachmentWidget::AttachmentWidget(const std::string& file_path, const std::optional<std::string>& file_name,
                                   std::optional<std::uint64_t> file_size, QWidget* parent)
    : QFrame(parent), _path(file_path), _size(file_size) {
  setObjectName(QStringLiteral("attachment_card"));
  setFrameShape(QFrame::NoFrame);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // The name given by the caller wins, even if it differs from the name on disk; an absent or
  // empty one falls back to the last part of the path.
  if (file_name && !file_name->empty()) {
    _name = *file_name;
  } else {
    _name = sstr(QFileInfo(qstr(file_path)).fileName());
  }
  // A size passed in is trusted over the disk. Without one the file is looked up, and if it is
  // missing or not a regular file, _size stays empty and the card gets no size line.
  if (!_size && !_path.empty()) {
    const QFileInfo info(qstr(_path));
    if (info.isFile()) _size = static_cast<std::uint64_t>(info.size());
  }
  // A card without a path still gets an icon matching its type, taken from the extension of its
  // display name.
  _icon = icon_for_path(_path.empty() ? _name : _path);

  auto* row = new QHBoxLayout(this);
  _icon_label = new QLabel(this);
  row->addWidget(_icon_label);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->setContentsMargins(0, 0, 0, 0);
  _name_label = new QLabel(qstr(_name), this);
  _name_label->setObjectName(QStringLiteral("attachment_name"));
  _name_label->setWordWrap(true);
  QFont name_font = _name_label->font();
  name_font.setWeight(QFont::DemiBold);
  _name_label->setFont(name_font);
  column->addWidget(_name_label);
  // The size text is made once, here; rerender changes its look but not its value.
  if (_size) {
    _size_label = new QLabel(qstr(format_file_size(*_size)), this);
    _size_label->setObjectName(QStringLiteral("attachment_size"));
    column->addWidget(_size_label);
  }
  row->addLayout(column, 1);
  row->addStretch();
  if (!_path.empty()) get_tooltip_manager().register_text(this, qstr(_path));
  // Must come last: rerender uses the row layout and the icon label created above.
  rerender();
}

void AttachmentWidget::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  // Each arg call fills the lowest numbered placeholder left, and the call with two values fills
  // two, so the calls must stay in the order of the numbers: %3 and %4 are the border and hover
  // colours, %5 is the name's font size.
  setStyleSheet(QStringLiteral("QFrame#attachment_card { background-color: %1; border-radius: %2px; border: 1px solid %3; }"
                               "QFrame#attachment_card:hover { background-color: %4; }"
                               "QLabel { background: transparent; border: none; }"
                               "QLabel#attachment_name { font-size: %5px; color: %6; font-weight: 600; }"
                               "QLabel#attachment_size { font-size: %7px; color: %8; }")
                    .arg(c.card_bg)
                    .arg(scaled_px(8))
                    .arg(c.card_border, c.card_hover_bg)
                    .arg(scaled_px(13))
                    .arg(c.text_primary)
                    .arg(scaled_px(11))
                    .arg(c.text_muted));
  // The cast is unchecked and relies on the constructor having installed a QHBoxLayout; a
  // different layout type there must be changed here too.
  auto* row = static_cast<QHBoxLayout*>(layout());
  row->setContentsMargins(scaled_px(10), scaled_px(8), scaled_px(10), scaled_px(8));
  row->setSpacing(scaled_px(10));
  const QSize icon_size = scaled_size(32, 32);
  _icon_label->setPixmap(get_icon(_icon).pixmap(icon_size));
  _icon_label->setFixedSize(icon_size);
}

// Builds the menu without showing it. The parent owns it, but unless it is deleted on close, as
// contextMenuEvent arranges, it lives as long as that parent. The object names stay the same in
// every language, unlike the visible texts.
QMenu* AttachmentWidget::build_context_menu(QWidget* parent) {
  const ThemeColors& c = get_theme_manager().colors();
  auto* menu = new QMenu(parent);
  menu->setStyleSheet(QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                                     "QMenu::item { padding: 6px 24px; border-radius: 4px; }"
                                     "QMenu::item:selected { background-color: %4; }")
                          .arg(c.background_secondary, c.text_primary, c.border, c.hover_overlay));
  QAction* open = menu->addAction(korvex::tr("open"));
  open->setObjectName(QStringLiteral("open"));
  // Passing this as the context object drops the connection when the card is destroyed, so the
  // captured pointer is not used after that.
  connect(open, &QAction::triggered, this, [this] { open_file(); });
  QAction* folder = menu->addAction(korvex::tr("show_in_folder"));
  folder->setObjectName(QStringLiteral("show_in_folder"));
  connect(folder, &QAction::triggered, this, [this] { show_in_folder(); });
  QAction* copy = menu->addAction(korvex::tr("copy"));
  copy->setObjectName(QStringLiteral("copy"));
  connect(copy, &QAction::triggered, this, [this] { copy_file(); });
  QAction* path = menu->addAction(korvex::tr("copy_path"));
  path->setObjectName(QStringLiteral("copy_path"));
  connect(path, &QAction::triggered, this, [this] { copy_path(); });
  return menu;
}

void AttachmentWidget::open_file() const { open_local_file(_path); }

void AttachmentWidget::show_in_folder() const {
  if (_path.empty()) return;
  // Opens the containing directory; the file itself is not selected in it.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(qstr(_path)).absolutePath()));
}

// Puts the file on the clipboard as a URL, so a file manager can paste the file itself, while
// copy_path puts the path there as text.
void AttachmentWidget::copy_file() const {
  if (_path.empty()) return;
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QFileInfo(qstr(_path)).absoluteFilePath())});
  // The clipboard takes ownership of data, so it must not be deleted here.
  QApplication::clipboard()->setMimeData(data);
}

void AttachmentWidget::copy_path() const { QApplication::clipboard()->setText(qstr(_path)); }

void AttachmentWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    open_file();
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

void AttachmentWidget::contextMenuEvent(QContextMenuEvent* event) {
  // popup returns at once while the menu is still open, so the menu has to live on the heap;
  // WA_DeleteOnClose frees it when it closes, otherwise each right click would leave one behind.
  QMenu* menu = build_context_menu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  event->accept();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The background is a pointer to a ThemeColors member, not a colour, so rerender can read it from
// whichever theme is current.
struct RoleStyle {
  const char* caption_key;
  QString ThemeColors::*background;
};

// A role not listed here gives nullopt; the message then shows the role name in title case on the
// theme's general background.
std::optional<RoleStyle> role_style(const std::string& role) {
  if (role == "user") return RoleStyle{"role_user", &ThemeColors::msg_user};
  if (role == "assistant") return RoleStyle{"role_assistant", &ThemeColors::msg_assistant};
  if (role == "tool") return RoleStyle{"role_tool", &ThemeColors::msg_tool};
  if (role == "error") return RoleStyle{"role_error", &ThemeColors::msg_error};
  if (role == "summary") return RoleStyle{"role_summary", &ThemeColors::msg_summary};
  return std::nullopt;
}

// Capitalises each letter that follows a non-letter or starts the text, and lowers the rest:
// "sub_agent" becomes "Sub_Agent" and "tool2x" becomes "Tool2X".
QString title_case(const std::string& role) {
  QString out = qstr(role);
  bool start = true;
  for (QChar& ch : out) {
    if (ch.isLetter()) {
      ch = start ? ch.toUpper() : ch.toLower();
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

}  // namespace

MessageWidget::MessageWidget(const std::string& role, QWidget* parent) : QFrame(parent), _role(role) {
  setObjectName(QStringLiteral("message_entry"));
  setFrameShape(QFrame::NoFrame);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  _layout = new QVBoxLayout(this);
  const auto style = role_style(_role);
  _caption = new QLabel(style ? korvex::tr(style->caption_key) : title_case(_role), this);
  _caption->setObjectName(QStringLiteral("message_caption"));
  QFont bold = _caption->font();
  bold.setBold(true);
  _caption->setFont(bold);
  _layout->addWidget(_caption);
  _content = new RichTextView(this);
  _content->setObjectName(QStringLiteral("message_content"));
  _layout->addWidget(_content);
  _attachments = new QWidget(this);
  _attachments->setObjectName(QStringLiteral("message_attachments"));
  _attachments_layout = new QVBoxLayout(_attachments);
  _attachments->hide();
  _layout->addWidget(_attachments);
  // Runs after all children exist, since rerender uses the layouts and the content view without
  // null checks.
  rerender();
}

void MessageWidget::_render() {
  if (is_markdown()) {
    // Only the pieces that differ from what is shown are read and laid out again.
    const std::vector<std::string> pieces = markdown_pieces(_text);
    std::vector<QString> html;
    html.reserve(pieces.size());
    for (const std::string& piece : pieces) html.push_back(qstr(piece));
    _content->set_html_pieces(html);
  } else {
    _content->set_plain_text(qstr(_text));
  }
}

void MessageWidget::set_content(const std::string& text) {
  _text = text;
  _render();
}

// The whole text is converted again, not just the chunk, because a chunk can complete a table,
// fence or emphasis that began earlier.
void MessageWidget::append_content(const std::string& chunk) {
  _text += chunk;
  _render();
}

// Later calls do nothing, so a message carries at most one such label. The label is created empty;
// rerender gives it its text and style.
void MessageWidget::mark_stopped() {
  if (_stopped) return;
  _stopped = new QLabel(this);
  _stopped->setObjectName(QStringLiteral("message_stopped"));
  // Placed by the position of the content view, so it sits right under the text and above the
  // attachments.
  _layout->insertWidget(_layout->indexOf(_content) + 1, _stopped);
  rerender();
}

void MessageWidget::_show_attachments() {
  // isHidden tells whether this widget itself was hidden; isVisible would also be false whenever
  // the window is not on screen yet.
  if (_attachments->isHidden()) _attachments->show();
}

// Null pixmaps stop here, so the loaders that call this need not report failure: a bad picture
// adds nothing to the message.
void MessageWidget::add_image(const QPixmap& pixmap) {
  if (pixmap.isNull()) return;
  auto* image = new ImageWidget(pixmap, _attachments);
  _images.emplace_back(image);
  _attachments_layout->addWidget(image);
  _show_attachments();
}

void MessageWidget::add_image_from_path(const std::string& path) { add_image(load_image_file(path)); }

void MessageWidget::add_image_from_data(const QByteArray& bytes) {
  QImage image;
  if (bytes.isEmpty() || !image.loadFromData(bytes)) return;
  add_image(QPixmap::fromImage(image));
}

void MessageWidget::add_image_from_base64(const std::string& text) {
  // With Qt's default options, characters outside the base64 alphabet are skipped, so text wrapped
  // over several lines still decodes. Bytes that form no picture are dropped by
  // add_image_from_data.
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text));
  if (!decoded) return;
  add_image_from_data(*decoded);
}

// A missing path becomes an empty one, giving a card with a name and icon but no tooltip, and a
// click on it does nothing. No size is passed, so the card looks it up itself.
void MessageWidget::add_file(const std::string& file_name, const std::optional<std::string>& file_path) {
  auto* card = new AttachmentWidget(file_path.value_or(""), file_name, std::nullopt, _attachments);
  _cards.emplace_back(card);
  _attachments_layout->addWidget(card);
  _show_attachments();
}

// For an image a non-empty path wins over inline data, as the preview made from it can open the
// file on a click. Parts of other types, text among them, are ignored here.
void MessageWidget::add_content_parts(const std::vector<ContentPart>& parts) {
  for (const ContentPart& part : parts) {
    if (part.type == "image") {
      if (part.image_path && !part.image_path->empty()) {
        auto* preview = new ImagePreviewWidget(*part.image_path, _attachments);
        _previews.emplace_back(preview);
        _attachments_layout->addWidget(preview, 0, Qt::AlignLeft);
        _show_attachments();
      } else if (part.image_data) {
        add_image_from_base64(*part.image_data);
      }
    } else if (part.type == "file") {
      const std::string name = part.file_name && !part.file_name->empty() ? *part.file_name : "file";
      add_file(name, part.file_path);
    }
  }
}

void MessageWidget::add_attachments(const Json& attachments) {
  if (!attachments.is_array()) return;
  for (const Json& record : attachments) {
    if (!record.is_object()) continue;
    const auto path_it = record.find("file_path");
    // The order of the tests matters: get_ref throws if the value is not a string. A record
    // without a usable path is skipped and the rest are still added.
    if (path_it == record.end() || !path_it->is_string() || path_it->get_ref<const std::string&>().empty()) continue;
    const std::string path = path_it->get<std::string>();
    std::optional<std::string> name;
    const auto name_it = record.find("file_name");
    if (name_it != record.end() && name_it->is_string()) name = name_it->get<std::string>();
    // A picture that no longer exists on disk falls to the card branch, so the user still sees its
    // name instead of an empty preview.
    if (IMAGE_EXTENSIONS().count(file_extension(path)) && QFileInfo(qstr(path)).isFile()) {
      auto* preview = new ImagePreviewWidget(path, _attachments);
      _previews.emplace_back(preview);
      _attachments_layout->addWidget(preview, 0, Qt::AlignLeft);
    } else {
      auto* card = new AttachmentWidget(path, name, std::nullopt, _attachments);
      _cards.emplace_back(card);
      _attachments_layout->addWidget(card);
    }
  }
  _show_attachments();
}

// Safe to repeat: it rebuilds the look from the stored role, text and source pictures and adds no
// widgets.
void MessageWidget::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  const auto style = role_style(_role);
  const QString& background = style ? c.*(style->background) : c.background;
  setStyleSheet(QStringLiteral("QFrame#message_entry { background-color: %1; border-radius: %2px; }"
                               "QLabel#message_caption { background: transparent; color: %3; font-size: %4px; "
                               "font-weight: bold; }"
                               "QWidget#message_attachments { background: transparent; }")
                    .arg(background)
                    .arg(scaled_px(8))
                    .arg(c.text_primary)
                    .arg(scaled_px(14)));
  _layout->setContentsMargins(scaled_px(12), scaled_px(8), scaled_px(12), scaled_px(8));
  _layout->setSpacing(scaled_px(4));
  // Colours, font size and style sheet are set before _render below, so the text is loaded under
  // the new style.
  _content->set_style(to_qcolor(c.text_primary), to_qcolor(c.text_link), scaled_px(14));
  if (is_markdown()) _content->set_style_sheet(markdown_style_sheet());
  _attachments_layout->setContentsMargins(0, scaled_px(4), 0, 0);
  _attachments_layout->setSpacing(scaled_px(4));
  // Only an empty Markdown message skips this step; plain text is set even when empty.
  if (!is_markdown() || !_text.empty()) _render();
  if (_stopped) {
    _stopped->setText(korvex::tr("stopped"));
    _stopped->setStyleSheet(
        QStringLiteral("background: transparent; color: %1; font-size: %2px;").arg(c.text_muted).arg(scaled_px(12)));
  }
  // Entries are tested before use, here and in the two loops below, as a child may be gone while
  // its entry remains in the list.
  for (const auto& image : _images)
    if (image) image->rerender();
  for (const auto& card : _cards)
    if (card) card->rerender();
  for (const auto& preview : _previews)
    if (preview) preview->rerender();
}

}  // namespace korvex
