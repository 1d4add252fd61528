/*
 * Shows rich text as a vertical stack of documents that one widget lays out, paints, selects in
 * and follows links from. Setting text fills one document per piece, then drops the remembered
 * heights and the selection and asks the parent layout for a new size. The parent's height
 * questions and the first paint are what trigger the layout at a width. Painting and mouse
 * handling both lay out at the widget's real width first, because a height question may have left
 * the documents at another one. Pictures in the text come through a loader that reads inline data
 * and local files only.
 */
#include "gui/widgets/rich_text_view.h"

#include <cmath>
#include <iostream>

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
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

#include "common/address_policy.h"
#include "common/paths.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {

namespace {

// Gives an invalid variant for whatever cannot be shown: a remote scheme, an unreadable or
// oversized file, or bytes that are no picture. The caller turns that into the blank picture.
QVariant load_local_image(const QUrl& name) {
  QByteArray bytes;
  if (name.scheme() == QLatin1String("data")) {
    // data:[type][;base64],payload
    const QString text = name.toString(QUrl::FullyEncoded);
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    // The size is checked on the encoded text, before decoding makes further copies of it. Base64
    // takes 4 characters for 3 bytes, so twice the byte limit leaves room for a base64 picture of
    // the full size.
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
    // Only a regular file, and only up to the limit: a pipe or a device would block or never end.
    if (path.isEmpty()) return {};
    FileBytes read = read_file_bounded(path_from_text(sstr(path)), LocalTextDocument::MAX_IMAGE_BYTES);
    // On a failed read the bytes stay empty, and the check below then refuses the picture.
    if (!read.error && !read.special && !read.too_large) bytes = QByteArray::fromStdString(read.bytes);
  }
  QImage image;
  if (bytes.isEmpty() || !image.loadFromData(bytes)) return {};
  return image;
}

}  // namespace

const QImage& LocalTextDocument::refused_image() {
  static const QImage image = [] {
    QImage blank(16, 16, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so without the fill the blank picture would show
    // noise.
    blank.fill(Qt::transparent);
    return blank;
  }();
  return image;
}

// Answers from the document's own cache, refusals included, so a missing or refused picture is not
// read again at every layout or paint. Resources other than pictures, such as a linked style
// sheet, get nothing.
QVariant LocalTextDocument::loadResource(int type, const QUrl& name) {
  if (type != QTextDocument::ImageResource) return {};
  const auto cached = _images.constFind(name);
  if (cached != _images.constEnd()) return *cached;
  QVariant image = load_local_image(name);
  if (!image.isValid()) image = refused_image();
  // Bounds the memory per document: the 17th distinct picture empties the whole cache and starts
  // it anew, and earlier pictures are read again when next needed.
  if (_images.size() >= MAX_CACHED_IMAGES) _images.clear();
  _images.insert(name, image);
  return image;
}

bool open_answer_link(const QUrl& url) {
  // A value here is the reason for the refusal; no value means the link may be opened.
  if (const std::optional<std::string> refused = refused_link(url, settings::get_build_config().fetch_allowed_hosts)) {
    std::cerr << "Link not opened (" << *refused << "): " << url.toString().toStdString() << std::endl;
    return false;
  }
  return QDesktopServices::openUrl(url);
}

namespace {

// A screen reader reads an entry as it reads a label: its whole text as the name.
class RichTextAccessible : public QAccessibleWidget {
 public:
  explicit RichTextAccessible(RichTextView* view) : QAccessibleWidget(view, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    // A reader may still hold this node after its view is gone: it reads nothing then.
    if (!isValid()) return {};
    if (t == QAccessible::Name) {
      // A name set explicitly on the widget takes precedence over its text.
      const QString explicit_name = widget()->accessibleName();
      return explicit_name.isEmpty() ? static_cast<RichTextView*>(widget())->to_plain_text() : explicit_name;
    }
    return QAccessibleWidget::text(t);
  }
};

// Qt asks each installed factory by class name, namespace included; null passes the object on to
// the other factories.
QAccessibleInterface* rich_text_accessible(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("korvex::RichTextView") && object && object->isWidgetType())
    return new RichTextAccessible(static_cast<RichTextView*>(object));
  return nullptr;
}

}  // namespace

int RichTextView::_typical_width = 400;

RichTextView::RichTextView(QWidget* parent) : QWidget(parent) {
  // The factory serves the whole process, so the static initialiser installs it with the first
  // view and never again.
  static const bool accessible_installed = [] {
    QAccessible::installFactory(rich_text_accessible);
    return true;
  }();
  (void)accessible_installed;
  // Must precede the first document, which takes its default font from here. From the next line on
  // there is always at least one document, which document() and the hit tests rely on.
  _font = font();
  _docs.push_back(_new_document());
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setFocusPolicy(Qt::ClickFocus);
  // Move events are needed without a pressed button too, so that the pointer can change over a
  // link.
  setMouseTracking(true);
  setCursor(Qt::IBeamCursor);
  setContextMenuPolicy(Qt::NoContextMenu);
}

// Gives a new document the same font, style sheet and width as its siblings. The sheet has to be
// there before any HTML is read, and the width has to match _laid_width, since _lay_out_at() skips
// its work when that is unchanged. The view owns the document as its parent. Without a margin,
// stacked pieces add no gap of their own.
LocalTextDocument* RichTextView::_new_document() {
  auto* doc = new LocalTextDocument(this);
  doc->setDocumentMargin(0);
  doc->setUndoRedoEnabled(false);
  doc->setDefaultFont(_font);
  if (!_css.isEmpty()) doc->setDefaultStyleSheet(_css);
  if (_laid_width > 0) doc->setTextWidth(_laid_width);
  return doc;
}

void RichTextView::_resize_documents(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  // Surplus documents go from the end, so the leading pieces keep their documents and layouts.
  while (_docs.size() > count) {
    delete _docs.back();
    _docs.pop_back();
  }
  while (_docs.size() < count) _docs.push_back(_new_document());
}

void RichTextView::_lay_out_at(int width) const {
  width = std::max(width, 1);
  if (width == _laid_width) return;
  // Setting the width lays a whole document out again even when it is the same: only a new
  // width gets here.
  for (LocalTextDocument* doc : _docs) doc->setTextWidth(width);
  _laid_width = width;
  ++_width_layouts;
  // A hidden view may only have been asked about trial widths, so it does not change the shared
  // first guess.
  if (isVisible()) _typical_width = width;
}

// On a miss this leaves the documents laid out at the width asked for, which need not be the
// widget's own. Heights are summed as fractions and rounded up once, so that the last line is not
// cut: 40.2 and 19.5 give 60.
int RichTextView::heightForWidth(int width) const {
  width = std::max(width, 1);
  // Layouts ask for several widths in turn (with and without the scroll bar, guesses before
  // the first pass): each is laid out once per text, not once per question.
  const auto known = _heights.constFind(width);
  if (known != _heights.constEnd()) return *known;
  _lay_out_at(width);
  double total = 0;
  for (const LocalTextDocument* doc : _docs) total += doc->size().height();
  const int height = static_cast<int>(std::ceil(total));
  if (_heights.size() >= 8) _heights.clear();
  _heights.insert(width, height);
  return height;
}

// Sums the heights of the documents before the index, so the layout must already be at the width
// in use. Heights of 20.4 and 30.3 put the third document at 51.
int RichTextView::_top_of(int index) const {
  double top = 0;
  for (int i = 0; i < index && i < static_cast<int>(_docs.size()); ++i) top += _docs[i]->size().height();
  return static_cast<int>(std::lround(top));
}

// Positions outside the stack go to the nearest end, so the index is valid for a drag beyond the
// widget too. With heights 20 and 30, y = 19 gives 0, y = 20 gives 1 and y = 75 gives 1.
int RichTextView::_doc_at(int y) const {
  double top = 0;
  for (std::size_t i = 0; i < _docs.size(); ++i) {
    top += _docs[i]->size().height();
    if (y < top) return static_cast<int>(i);
  }
  return static_cast<int>(_docs.size()) - 1;
}

QSize RichTextView::sizeHint() const {
  // The hint keeps the width of the current layout so that asking for it costs no new layout;
  // before the first layout it guesses one line rather than laying out at a width never used.
  if (_laid_width <= 0) return {_typical_width, fontMetrics().height()};
  return {_laid_width, heightForWidth(_laid_width)};
}

QSize RichTextView::minimumSizeHint() const { return {1, fontMetrics().height()}; }

// Follows each change of text. Heights go before updateGeometry(), or the layout would be answered
// with those of the old text. Both selection ends are reset because they may point past the new
// text or into a deleted document.
void RichTextView::_changed() {
  _heights.clear();
  _anchor = _focus = Spot{};
  _pressed_anchor.clear();
  updateGeometry();
  update();
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void RichTextView::set_html(const QString& html) { set_html_pieces({html}); }

// Compares by position: going from A, B to A, B2, C keeps the first document, reads the second
// again and fills a new third. A piece inserted at the front therefore causes all those after it
// to be read again, unless neighbours are equal.
void RichTextView::set_html_pieces(const std::vector<QString>& pieces) {
  const std::size_t count = std::max<std::size_t>(pieces.size(), 1);
  // No stored pieces means that the documents hold plain text or nothing yet, so nothing can be
  // reused.
  const bool was_plain = _pieces.empty();
  _resize_documents(count);
  for (std::size_t i = 0; i < count; ++i) {
    const QString& html = i < pieces.size() ? pieces[i] : QString();
    if (!was_plain && i < _pieces.size() && _pieces[i] == html) continue;
    _docs[i]->setHtml(html);
  }
  _pieces = pieces;
  // An empty list is stored as one empty piece, which keeps an empty _pieces reserved for plain
  // text.
  if (_pieces.empty()) _pieces.emplace_back();
  _changed();
}

void RichTextView::set_plain_text(const QString& text) {
  _resize_documents(1);
  // Marks the text as plain: a later style sheet will not read it as HTML, and the next HTML is
  // read in full.
  _pieces.clear();
  _docs[0]->setPlainText(text);
  _changed();
}

void RichTextView::set_style_sheet(const QString& css) {
  if (css == _css) return;
  _css = css;
  for (LocalTextDocument* doc : _docs) doc->setDefaultStyleSheet(css);
  // A style sheet takes effect when the HTML is read: every piece is read again.
  if (!_pieces.empty()) {
    const std::vector<QString> pieces = _pieces;
    for (std::size_t i = 0; i < _docs.size() && i < pieces.size(); ++i) _docs[i]->setHtml(pieces[i]);
  }
  _changed();
}

// Colours are applied only while painting, so a change of colour alone costs no new document
// layout. The text stays the same, so the selection is kept, unlike in _changed(). An invalid
// colour leaves the palette's own in use.
void RichTextView::set_style(const QColor& text, const QColor& link, int font_px) {
  _text_color = text;
  _link_color = link;
  QFont font = this->font();
  // Qt accepts only pixel sizes above zero.
  font.setPixelSize(std::max(1, font_px));
  if (font != _font) {
    _font = font;
    for (LocalTextDocument* doc : _docs) doc->setDefaultFont(font);
  }
  _heights.clear();
  updateGeometry();
  update();
}

void RichTextView::resizeEvent(QResizeEvent* event) {
  // No layout here: an entry out of sight is laid out at its width when it is first painted
  // or asked for its height, not on every resize that the scroll area goes through.
  QWidget::resizeEvent(event);
}

// Walks all documents to find their tops but draws only those that touch the exposed area. The
// clip and the painter are shifted by the document's top, since each document draws in its own
// coordinates.
void RichTextView::paintEvent(QPaintEvent* event) {
  _lay_out_at(width());
  QPainter painter(this);
  painter.setClipRect(event->rect());
  QPalette palette = this->palette();
  if (_text_color.isValid()) palette.setColor(QPalette::Text, _text_color);
  if (_link_color.isValid()) palette.setColor(QPalette::Link, _link_color);
  const Spot from = std::min(_anchor, _focus);
  const Spot to = std::max(_anchor, _focus);
  double top = 0;
  for (int i = 0; i < static_cast<int>(_docs.size()); ++i) {
    LocalTextDocument* doc = _docs[i];
    const double height = doc->size().height();
    const QRectF area(0, top, width(), height);
    if (area.intersects(event->rect())) {
      QAbstractTextDocumentLayout::PaintContext context;
      context.palette = palette;
      context.clip = QRectF(event->rect()).translated(0, -top);
      // A selection from document 0, position 5, to document 2, position 3, marks the first from 5
      // to its end, the second whole and the third up to 3. The character count includes the final
      // paragraph separator, so the last cursor position is one less.
      if (_has_selection() && from.doc <= i && i <= to.doc) {
        QTextCursor cursor(doc);
        cursor.setPosition(i == from.doc ? from.pos : 0);
        cursor.setPosition(i == to.doc ? to.pos : doc->characterCount() - 1, QTextCursor::KeepAnchor);
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = cursor;
        selection.format.setBackground(this->palette().brush(QPalette::Highlight));
        selection.format.setForeground(this->palette().brush(QPalette::HighlightedText));
        context.selections.append(selection);
      }
      painter.save();
      painter.translate(0, top);
      doc->documentLayout()->draw(&painter, context);
      painter.restore();
    }
    top += height;
  }
}

RichTextView::Spot RichTextView::_hit(const QPoint& pos) const {
  _lay_out_at(width());  // a layout may have asked for the height at another width meanwhile
  const int index = _doc_at(pos.y());
  const QPoint local(pos.x(), pos.y() - _top_of(index));
  const int hit = _docs[index]->documentLayout()->hitTest(local, Qt::FuzzyHit);
  // A hit test that finds no position gives -1, which no cursor accepts; the start of the document
  // stands in for it.
  return Spot{index, hit < 0 ? 0 : hit};
}

QString RichTextView::anchor_at(const QPoint& pos) const {
  _lay_out_at(width());
  const int index = _doc_at(pos.y());
  return _docs[index]->documentLayout()->anchorAt(QPointF(pos.x(), pos.y() - _top_of(index)));
}

QString RichTextView::to_plain_text() const {
  QStringList parts;
  for (const LocalTextDocument* doc : _docs) parts << doc->toPlainText();
  return parts.join(QLatin1Char('\n'));
}

// Uses the same ranges per document as paintEvent(), so what is copied is what is highlighted.
// Going through a fragment turns Qt's paragraph separators into ordinary line breaks.
QString RichTextView::selected_text() const {
  if (!_has_selection()) return {};
  const Spot from = std::min(_anchor, _focus);
  const Spot to = std::max(_anchor, _focus);
  QStringList parts;
  for (int i = from.doc; i <= to.doc; ++i) {
    QTextCursor cursor(_docs[i]);
    cursor.setPosition(i == from.doc ? from.pos : 0);
    cursor.setPosition(i == to.doc ? to.pos : _docs[i]->characterCount() - 1, QTextCursor::KeepAnchor);
    parts << cursor.selection().toPlainText();
  }
  return parts.join(QLatin1Char('\n'));
}

// In a single empty document both ends fall on position 0, which counts as no selection.
void RichTextView::select_all() {
  _anchor = Spot{0, 0};
  _focus = Spot{static_cast<int>(_docs.size()) - 1, _docs.back()->characterCount() - 1};
  update();
}

void RichTextView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  const QPoint pos = event->position().toPoint();
  _pressed_anchor = anchor_at(pos);
  _focus = _hit(pos);
  // With Shift held the old anchor stays, so the click extends the selection to the new spot.
  if (!(event->modifiers() & Qt::ShiftModifier)) _anchor = _focus;
  _selecting = true;
  update();
}

void RichTextView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (_selecting && (event->buttons() & Qt::LeftButton)) {
    _focus = _hit(pos);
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
  // A link opens only when press and release hit the same address and nothing was selected in
  // between, so dragging across a link selects its text and dragging off it cancels the click.
  if (!_has_selection() && !anchor.isEmpty() && anchor == _pressed_anchor) {
    const QUrl url(anchor);
    Q_EMIT link_activated(url);
    open_answer_link(url);
  }
  _pressed_anchor.clear();
#ifndef QT_NO_CLIPBOARD
  // Only platforms with a separate mouse selection, such as X11, take part; elsewhere the ordinary
  // clipboard is left alone until the copy key.
  if (_has_selection() && QApplication::clipboard()->supportsSelection())
    QApplication::clipboard()->setText(selected_text(), QClipboard::Selection);
#endif
}

// Selects the word without starting a drag. The release that follows finds a selection, so it
// opens no link and offers the word as the mouse selection.
void RichTextView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const Spot spot = _hit(event->position().toPoint());
  QTextCursor cursor(_docs[spot.doc]);
  cursor.setPosition(spot.pos);
  cursor.select(QTextCursor::WordUnderCursor);
  _anchor = Spot{spot.doc, cursor.selectionStart()};
  _focus = Spot{spot.doc, cursor.selectionEnd()};
  update();
}

void RichTextView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    if (_has_selection()) QApplication::clipboard()->setText(selected_text());
    // Accepted even with nothing selected, so the key does not go on to the parent; the clipboard
    // then keeps its content.
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    select_all();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace korvex
