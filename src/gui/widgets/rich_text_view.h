#pragma once
// The text of a chat entry: rich-text documents stacked and painted by a light widget of our
// own. A change of text reads and lays out only the pieces that changed, at the widget's
// width, and the height for a width is remembered, so an entry that grows during streaming
// costs the layout of its last piece and nothing for the entries around it. Text can be
// selected with the mouse (across pieces) and copied, and a click on a link opens it.
#include <vector>

#include <QHash>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QWidget>

#include "common/files.h"

namespace korvex {

// A document that takes pictures only from regular local files (and inline data), never
// from the network, devices or pipes, and never larger than MAX_IMAGE_BYTES.
class LocalTextDocument : public QTextDocument {
  Q_OBJECT
 public:
  static constexpr qint64 MAX_IMAGE_BYTES = static_cast<qint64>(MAX_PICTURE_BYTES);
  static constexpr int MAX_CACHED_IMAGES = 16;

  explicit LocalTextDocument(QObject* parent = nullptr) : QTextDocument(parent) {}

  // What a refused picture shows. A refusal must still give a picture: for an empty answer
  // the rich-text engine would read the file itself by name, pipes and devices included.
  static const QImage& refused_image();

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  QHash<QUrl, QVariant> _images;
};

// Opens a link of an answer with the system's handler. Only web and mail addresses are
// opened: a link in a model's answer must not start a local program, nor send the browser to
// a service of this machine or of the local network (common/address_policy).
bool open_answer_link(const QUrl& url);

class RichTextView : public QWidget {
  Q_OBJECT
 public:
  explicit RichTextView(QWidget* parent = nullptr);

  void set_html(const QString& html);
  // The text as consecutive pieces of HTML, one document each, stacked. A piece equal to the
  // one shown before keeps its document and its layout: a streamed answer whose end grows
  // costs the parse and layout of its last piece only.
  void set_html_pieces(const std::vector<QString>& pieces);
  void set_plain_text(const QString& text);
  // Style sheet applied to every piece (parsed once, not with every piece of HTML).
  void set_style_sheet(const QString& css);
  // Text colour, link colour and font size in pixels (the documents are laid out again).
  void set_style(const QColor& text, const QColor& link, int font_px);

  // The first document (the whole text unless it came in pieces) and every document.
  LocalTextDocument* document() const { return _docs.front(); }
  const std::vector<LocalTextDocument*>& documents() const { return _docs; }
  QString to_plain_text() const;
  QString selected_text() const;
  void select_all();
  QString anchor_at(const QPoint& pos) const;
  // How many times a document was laid out at a new width (for tests and the benchmark).
  int width_layouts() const { return _width_layouts; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void link_activated(const QUrl& url);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Spot {
    int doc = 0;
    int pos = 0;
    bool operator<(const Spot& o) const { return doc != o.doc ? doc < o.doc : pos < o.pos; }
    bool operator==(const Spot& o) const { return doc == o.doc && pos == o.pos; }
  };
  LocalTextDocument* _new_document();
  void _resize_documents(std::size_t count);
  void _lay_out_at(int width) const;
  int _top_of(int doc) const;
  int _doc_at(int y) const;
  Spot _hit(const QPoint& pos) const;
  bool _has_selection() const { return !(_anchor == _focus); }
  void _changed();

  std::vector<LocalTextDocument*> _docs;
  std::vector<QString> _pieces;
  QString _css;
  QFont _font;
  mutable int _laid_width = -1;
  mutable QHash<int, int> _heights;  // width -> height of the current text
  // The width the last shown view was laid out at: the best first guess for a new one, since
  // the entries of a transcript share their width.
  static int _typical_width;
  Spot _anchor;
  Spot _focus;
  QColor _text_color;
  QColor _link_color;
  QString _pressed_anchor;
  bool _selecting = false;
  mutable int _width_layouts = 0;
};

}  // namespace korvex
