#pragma once
// The strip where the user writes: a multi-line field, the attachments above it, and the send
// and stop buttons. It hands finished messages to the window through signals and never talks
// to the agent itself.
#include <optional>
#include <string>
#include <vector>

#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>

#include "llm/message.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace korvex {

// The text field: Enter sends, Shift+Enter breaks the line; pasted or dropped files and
// images become attachments instead of text; everything else arrives as plain text.
class InputTextEdit : public QTextEdit {
  Q_OBJECT
 public:
  explicit InputTextEdit(QWidget* parent = nullptr);

 Q_SIGNALS:
  void submit_requested();
  // Escape with no modifier: what the field's owner stops while a request runs.
  void escape_pressed();
  void image_pasted(const QImage& image);
  void files_dropped(const QStringList& paths);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Attaches what the data carries (local files first, then an image); false when it is
  // neither, so that the caller goes on with the ordinary handling.
  bool _take_attachments(const QMimeData* source);
};

// One attachment in the bar: thumbnail, name and a remove button.
class AttachmentPreview : public QFrame {
  Q_OBJECT
 public:
  AttachmentPreview(const QString& name, const std::optional<QString>& file_path, bool is_image,
                    const QPixmap& pixmap = {}, const QIcon& icon = {}, QWidget* parent = nullptr);

  const QString& name() const { return _name; }
  const std::optional<QString>& file_path() const { return _file_path; }
  const QString& mime_type() const { return _mime_type; }
  bool is_image() const { return _is_image; }
  // The thumbnail source: the picture for an image, else the file-type icon.
  const QPixmap& pixmap() const { return _pixmap; }
  const QIcon& icon() const { return _icon; }
  bool has_thumbnail() const { return _thumbnail != nullptr; }
  QPushButton* remove_button() const { return _remove_button; }

  // A pasted image whose file could not be written travels as PNG bytes instead.
  void set_image_data(QByteArray png) { _image_data = std::move(png); }
  const QByteArray& image_data() const { return _image_data; }

  // The picture of a dropped image file, once read in the background (a null pixmap when it
  // could not be read: the attachment stays, without thumbnail).
  void set_pixmap(const QPixmap& pixmap);
  void set_thumbnail_pending() { _thumbnail_pending = true; }
  bool thumbnail_pending() const { return _thumbnail_pending; }

  void rerender();

 Q_SIGNALS:
  void removed(korvex::AttachmentPreview* preview);
  void thumbnail_ready();  // the background read has ended, with or without a picture

 private:
  void _ensure_thumbnail_label();

  QString _name;
  std::optional<QString> _file_path;
  QString _mime_type = QStringLiteral("image/png");
  bool _is_image;
  bool _thumbnail_pending = false;
  QPixmap _pixmap;
  QIcon _icon;
  QByteArray _image_data;
  QHBoxLayout* _layout;
  QLabel* _thumbnail = nullptr;
  QLabel* _name_label;
  QPushButton* _remove_button;
};

class InputArea : public QWidget {
  Q_OBJECT
 public:
  static constexpr int MAX_ATTACHMENTS = 10;
  static constexpr int LIMIT_MESSAGE_MS = 3000;
  // Lower-case extensions with their dot; a dropped file with one of them is an image.
  static const std::vector<std::string>& IMAGE_EXTENSIONS();
  // Dropped image files larger than this get no thumbnail (they are still attached).
  static constexpr qint64 THUMBNAIL_SOURCE_LIMIT = 64LL << 20;

  explicit InputArea(QWidget* parent = nullptr);

  void set_processing(bool processing);
  bool is_processing() const { return _processing; }
  void set_focus();
  void handle_dropped_image(const QImage& image);
  void handle_dropped_files(const QStringList& paths);
  void rerender();
  void apply_translations();

  InputTextEdit* text_edit() const { return _text_edit; }
  const std::vector<AttachmentPreview*>& attachments() const { return _attachments; }
  QWidget* attachments_bar() const { return _attachments_bar; }
  // The folder pasted images are written to: "Pictures" in the home folder.
  static QString pictures_dir();

  QPushButton* send_button;
  QPushButton* stop_button;

 Q_SIGNALS:
  void message_submitted(const QString& text, const std::vector<korvex::ContentPart>& content_parts);
  void message_queued(const QString& text, const std::vector<korvex::ContentPart>& content_parts);
  void stop_requested();

 private:
  void _on_submit();
  std::vector<ContentPart> _collect_content_parts() const;
  void _add_preview(AttachmentPreview* preview);
  void _remove_attachment(AttachmentPreview* preview);
  void _clear_attachments();
  void _show_limit_message();
  void _load_thumbnail(AttachmentPreview* preview, const QString& path);
  void _apply_placeholder();

  bool _processing = false;
  std::vector<AttachmentPreview*> _attachments;
  QVBoxLayout* _main_layout;
  QHBoxLayout* _row_layout;
  QVBoxLayout* _text_column;
  QVBoxLayout* _button_column;
  QWidget* _attachments_bar;
  QVBoxLayout* _attachments_layout;
  InputTextEdit* _text_edit;
};

// Reads a dropped image file for a thumbnail no larger than max_side on either side. Only a
// regular file within the size limit is read; anything else gives a null image.
QImage load_thumbnail_image(const QString& path, int max_side, qint64 byte_limit = InputArea::THUMBNAIL_SOURCE_LIMIT);

}  // namespace korvex
