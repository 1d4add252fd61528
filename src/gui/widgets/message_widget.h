#pragma once
// One entry of the chat transcript: a role caption over the text (Markdown for the
// assistant's answers and summaries, plain text otherwise), and below it inline images,
// clickable thumbnails and file cards.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPointer>

#include "common/json.h"
#include "gui/widgets/markdown.h"
#include "gui/widgets/file_icons.h"
#include "gui/widgets/rich_text_view.h"
#include "llm/message.h"

class QMenu;
class QVBoxLayout;

namespace korvex {

// Extensions of assistant attachments shown as thumbnails.
const std::set<std::string>& IMAGE_EXTENSIONS();

// The last extension of a path's file name, lower case, with its dot ("" when it has none;
// a leading dot as in ".bashrc" does not start one).
std::string file_extension(const std::string& path);
std::string icon_for_path(const std::string& path);
std::string format_file_size(std::uint64_t size_bytes);

inline constexpr int IMAGE_MAX_WIDTH = 400;
inline constexpr int IMAGE_MAX_HEIGHT = 300;
inline constexpr int PREVIEW_MAX_WIDTH = 200;
inline constexpr int PREVIEW_MAX_HEIGHT = 150;

// An inline picture, shown scaled from its kept source on every rerender.
class ImageWidget : public QLabel {
  Q_OBJECT
 public:
  explicit ImageWidget(const QPixmap& pixmap, QWidget* parent = nullptr);
  void rerender();
  const QPixmap& source() const { return _source; }

 private:
  QPixmap _source;
};

// A clickable thumbnail of an image file; a left click opens it with the system's viewer.
class ImagePreviewWidget : public QLabel {
  Q_OBJECT
 public:
  explicit ImagePreviewWidget(const std::string& image_path, QWidget* parent = nullptr);
  void rerender();
  const std::string& image_path() const { return _path; }
  bool loaded() const { return !_source.isNull(); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::string _path;
  QPixmap _source;
};

// A file card: icon, name and size; a left click opens the file, the context menu offers
// open, show in folder, copy the file and copy its path.
class AttachmentWidget : public QFrame {
  Q_OBJECT
 public:
  explicit AttachmentWidget(const std::string& file_path, const std::optional<std::string>& file_name = std::nullopt,
                            std::optional<std::uint64_t> file_size = std::nullopt, QWidget* parent = nullptr);
  void rerender();

  const std::string& file_path() const { return _path; }
  const std::string& file_name() const { return _name; }
  std::optional<std::uint64_t> file_size() const { return _size; }
  const std::string& icon_name() const { return _icon; }
  QLabel* name_label() const { return _name_label; }
  QLabel* size_label() const { return _size_label; }

  // The context menu, built with the current language and colours (the caller owns it).
  QMenu* build_context_menu(QWidget* parent = nullptr);
  void open_file() const;
  void show_in_folder() const;
  void copy_file() const;
  void copy_path() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  std::string _path;
  std::string _name;
  std::optional<std::uint64_t> _size;
  std::string _icon;
  QLabel* _icon_label;
  QLabel* _name_label;
  QLabel* _size_label = nullptr;
};

class MessageWidget : public QFrame {
  Q_OBJECT
 public:
  // role: "user", "assistant", "tool", "error" or "summary".
  explicit MessageWidget(const std::string& role, QWidget* parent = nullptr);

  const std::string& role() const { return _role; }
  const std::string& text() const { return _text; }
  bool is_markdown() const { return _role == "assistant" || _role == "summary"; }

  void set_content(const std::string& text);
  void append_content(const std::string& chunk);
  // Marks an answer cut short by Stop: its text stays, with the stopped mark under it.
  void mark_stopped();
  bool is_stopped() const { return _stopped != nullptr; }
  QLabel* stopped_label() const { return _stopped; }

  void add_image(const QPixmap& pixmap);
  void add_image_from_path(const std::string& path);
  void add_image_from_data(const QByteArray& bytes);
  void add_image_from_base64(const std::string& text);
  void add_file(const std::string& file_name, const std::optional<std::string>& file_path = std::nullopt);
  void add_content_parts(const std::vector<ContentPart>& parts);
  void add_attachments(const Json& attachments);

  void rerender();

  QLabel* caption_label() const { return _caption; }
  RichTextView* content_view() const { return _content; }
  QWidget* attachments_container() const { return _attachments; }
  const std::vector<QPointer<ImageWidget>>& images() const { return _images; }
  const std::vector<QPointer<AttachmentWidget>>& file_cards() const { return _cards; }
  const std::vector<QPointer<ImagePreviewWidget>>& previews() const { return _previews; }

 private:
  void _render();
  void _show_attachments();

  std::string _role;
  std::string _text;
  QVBoxLayout* _layout;
  QLabel* _caption;
  RichTextView* _content;
  QWidget* _attachments;
  QVBoxLayout* _attachments_layout;
  QLabel* _stopped = nullptr;
  std::vector<QPointer<ImageWidget>> _images;
  std::vector<QPointer<AttachmentWidget>> _cards;
  std::vector<QPointer<ImagePreviewWidget>> _previews;
};

}  // namespace korvex
