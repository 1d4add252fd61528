#include "gui/widgets/rich_text_view.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocumentFragment>

namespace korvex {

namespace {

QVariant load_local_image(const QUrl& name) {
  QByteArray bytes;
  if (name.scheme() == QLatin1String("data")) {
    // data:[type][;base64],payload
    const QString text = name.toString(QUrl::FullyEncoded);
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma < 0 || text.size() > LocalTextDocument::MAX_IMAGE_BYTES * 2) return {};
    const QByteArray payload = QByteArray::fromPercentEncoding(text.mid(comma + 1).toLatin1());
    bytes = text.left(comma).endsWith(QLatin1String(";base64")) ? QByteArray::fromBase64(payload) : payload;
  } else {
    QString path;
    if (name.isLocalFile()) {
      path = name.toLocalFile();
    } else if (name.scheme().isEmpty()) {
      path = name.path();
    } else {
      return {};  // http, https, ftp and every other remote scheme
    }
    const QFileInfo info(path);
    // Only a regular file: a pipe or a device would block or never end.
    if (path.isEmpty() || !info.isFile() || info.size() > LocalTextDocument::MAX_IMAGE_BYTES) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    bytes = file.read(LocalTextDocument::MAX_IMAGE_BYTES);
  }
  QImage image;
  if (bytes.isEmpty() || !image.loadFromData(bytes)) return {};
  return image;
}

}  // namespace

const QImage& LocalTextDocument::refused_image() {
  static const QImage image = [] {
    QImage blank(16, 16, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::transparent);
    return blank;
  }();
  return image;
}

QVariant LocalTextDocument::loadResource(int type, const QUrl& name) {
  if (type != QTextDocument::ImageResource) return {};
  const auto cached = _images.constFind(name);
  if (cached != _images.constEnd()) return *cached;
  QVariant image = load_local_image(name);
  if (!image.isValid()) image = refused_image();
  if (_images.size() >= MAX_CACHED_IMAGES) _images.clear();
  _images.insert(name, image);
  return image;
}

bool open_answer_link(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
    return false;
  return QDesktopServices::openUrl(url);
}

RichTextView::RichTextView(QWidget* parent) : QWidget(parent), _doc(new LocalTextDocument(this)) {
  _doc->setDocumentMargin(0);
  _doc->setUndoRedoEnabled(false);
  _cursor = QTextCursor(_doc);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setFocusPolicy(Qt::ClickFocus);
  setMouseTracking(true);
  setCursor(Qt::IBeamCursor);
  setContextMenuPolicy(Qt::NoContextMenu);
}

void RichTextView::_lay_out_at(int width) const {
  width = std::max(width, 1);
  if (width == _laid_width) return;
  // Setting the width lays the whole document out again even when it is the same: only a
  // new width gets here.
  _doc->setTextWidth(width);
  _laid_width = width;
  ++_width_layouts;
}

int RichTextView::heightForWidth(int width) const {
  _lay_out_at(width);
  return static_cast<int>(std::ceil(_doc->size().height()));
}

QSize RichTextView::sizeHint() const {
  // The hint keeps the width of the current layout so that asking for it costs no new layout;
  // before the first layout it guesses one line rather than laying out at a width never used.
  if (_laid_width <= 0) return {400, fontMetrics().height()};
  return {_laid_width, heightForWidth(_laid_width)};
}

QSize RichTextView::minimumSizeHint() const { return {1, fontMetrics().height()}; }

void RichTextView::_changed() {
  _cursor = QTextCursor(_doc);
  _pressed_anchor.clear();
  updateGeometry();
  update();
}

void RichTextView::set_html(const QString& html) {
  _doc->setHtml(html);
  _changed();
}

void RichTextView::set_plain_text(const QString& text) {
  _doc->setPlainText(text);
  _changed();
}

void RichTextView::set_style(const QColor& text, const QColor& link, int font_px) {
  _text_color = text;
  _link_color = link;
  QFont font = this->font();
  font.setPixelSize(std::max(1, font_px));
  if (font != _doc->defaultFont()) _doc->setDefaultFont(font);
  updateGeometry();
  update();
}

void RichTextView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _lay_out_at(width());
}

void RichTextView::paintEvent(QPaintEvent* event) {
  _lay_out_at(width());
  QPainter painter(this);
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette = palette();
  if (_text_color.isValid()) context.palette.setColor(QPalette::Text, _text_color);
  if (_link_color.isValid()) context.palette.setColor(QPalette::Link, _link_color);
  context.clip = event->rect();
  if (_cursor.hasSelection()) {
    QAbstractTextDocumentLayout::Selection selection;
    selection.cursor = _cursor;
    selection.format.setBackground(palette().brush(QPalette::Highlight));
    selection.format.setForeground(palette().brush(QPalette::HighlightedText));
    context.selections.append(selection);
  }
  painter.setClipRect(event->rect());
  _doc->documentLayout()->draw(&painter, context);
}

int RichTextView::_hit(const QPoint& pos) const {
  const int hit = _doc->documentLayout()->hitTest(pos, Qt::FuzzyHit);
  return hit < 0 ? 0 : hit;
}

QString RichTextView::anchor_at(const QPoint& pos) const { return _doc->documentLayout()->anchorAt(pos); }

QString RichTextView::selected_text() const {
  return _cursor.hasSelection() ? _cursor.selection().toPlainText() : QString();
}

void RichTextView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  const QPoint pos = event->position().toPoint();
  _pressed_anchor = anchor_at(pos);
  if (event->modifiers() & Qt::ShiftModifier) {
    _cursor.setPosition(_hit(pos), QTextCursor::KeepAnchor);
  } else {
    _cursor.setPosition(_hit(pos));
  }
  _selecting = true;
  update();
}

void RichTextView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (_selecting && (event->buttons() & Qt::LeftButton)) {
    _cursor.setPosition(_hit(pos), QTextCursor::KeepAnchor);
    update();
  }
  setCursor(anchor_at(pos).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void RichTextView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  _selecting = false;
  const QString anchor = anchor_at(event->position().toPoint());
  if (!_cursor.hasSelection() && !anchor.isEmpty() && anchor == _pressed_anchor) {
    const QUrl url(anchor);
    Q_EMIT link_activated(url);
    open_answer_link(url);
  }
  _pressed_anchor.clear();
#ifndef QT_NO_CLIPBOARD
  if (_cursor.hasSelection() && QApplication::clipboard()->supportsSelection())
    QApplication::clipboard()->setText(selected_text(), QClipboard::Selection);
#endif
}

void RichTextView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _cursor.setPosition(_hit(event->position().toPoint()));
  _cursor.select(QTextCursor::WordUnderCursor);
  update();
}

void RichTextView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    if (_cursor.hasSelection()) QApplication::clipboard()->setText(selected_text());
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    _cursor.select(QTextCursor::Document);
    update();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace korvex
