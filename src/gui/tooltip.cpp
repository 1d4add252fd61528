/*
 * Shows a delayed hint box for registered widgets by filtering their events. Enter makes a widget
 * active and starts the timer; when it fires, _show picks the text, sizes the box and places it.
 * Leaving or pressing a button cancels all that. The maps of keys, texts and hooks are keyed by
 * widget and cleared when it is detached or destroyed.
 */
#include "gui/tooltip.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>

#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"

namespace korvex {

HoverTooltip::HoverTooltip(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint), _label(new QLabel(this)) {
  // Leaves the corners outside the rounded box see-through; the next attribute keeps the box from
  // taking activation from the user's window.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_label);
  _label->setAlignment(Qt::AlignCenter);
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, &HoverTooltip::_show);
  get_theme_manager().add_callback(this, &HoverTooltip::rerender);
  get_translation_manager().add_callback(this, &HoverTooltip::_language_changed);
  rerender();
}

HoverTooltip::~HoverTooltip() {
  for (auto& [widget, hook] : _hooks) {
    QObject::disconnect(hook);
    // The widget may outlive the box: it must stop sending events to a dead filter.
    if (auto* w = qobject_cast<QWidget*>(widget)) w->removeEventFilter(this);
  }
}

void HoverTooltip::_hook(QWidget* widget) {
  widget->installEventFilter(this);
  // Qt keeps one entry per filter object however often it is installed, but a second connect would
  // add a second connection, hence the check.
  if (_hooks.count(widget)) return;
  _hooks[widget] = connect(widget, &QObject::destroyed, this, [this](QObject* gone) { _forget(gone); });
}

void HoverTooltip::attach(QWidget* widget, const QString& key) {
  if (!widget) return;
  _keys[widget] = key;
  _hook(widget);
}

void HoverTooltip::attach_text(QWidget* widget, const QString& text) {
  if (!widget) return;
  // A plain text takes precedence over a key registered for the same widget.
  _texts[widget] = text;
  _hook(widget);
}

void HoverTooltip::update_key(QWidget* widget, const QString& key) {
  // Only stores the key: the widget needs an earlier attach for its events to arrive, and a box
  // already shown keeps its text.
  if (widget) _keys[widget] = key;
}

void HoverTooltip::update_text(QWidget* widget, const QString& text) {
  if (widget) _texts[widget] = text;
}

void HoverTooltip::detach(QWidget* widget) {
  if (!widget) return;
  _keys.erase(widget);
  _texts.erase(widget);
  if (auto hook = _hooks.find(widget); hook != _hooks.end()) {
    QObject::disconnect(hook->second);
    _hooks.erase(hook);
  }
  widget->removeEventFilter(this);
  if (_active == widget) _hide();
}

void HoverTooltip::_forget(QObject* widget) {
  // Called from destroyed, when the widget part is already gone, so the pointer serves only as a
  // map key. _active is a QPointer and clears itself.
  _keys.erase(widget);
  _texts.erase(widget);
  _hooks.erase(widget);
}

bool HoverTooltip::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      _active = qobject_cast<QWidget*>(watched);
      hide();
      // Restarts a running delay, so moving from one widget to another waits the full time again.
      _timer.start(SHOW_DELAY_MS);
      break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      _hide();
      break;
    default:
      break;
  }
  // The event still goes on to the widget.
  return false;
}

void HoverTooltip::_hide() {
  _timer.stop();
  _active = nullptr;
  hide();
}

QString HoverTooltip::_text_for(QWidget* widget, bool* found) const {
  *found = false;
  // A registered empty text counts as found and so hides the key; _show then shows nothing.
  if (auto text = _texts.find(widget); text != _texts.end()) {
    *found = true;
    return text->second;
  }
  if (auto key = _keys.find(widget); key != _keys.end() && !key->second.isEmpty()) {
    *found = true;
    return korvex::tr(key->second.toStdString());
  }
  return {};
}

void HoverTooltip::_show() {
  QWidget* widget = _active.data();
  if (!widget) return;
  bool found = false;
  const QString text = _text_for(widget, &found);
  if (!found || text.isEmpty()) return;
  _label->setText(text);
  // Restyling before measuring picks up the current interface scale, and the label must be sized
  // before the box.
  rerender();
  _label->adjustSize();
  adjustSize();

  const QPoint global = widget->mapToGlobal(QPoint(0, 0));
  const int w = widget->width();
  const int h = widget->height();
  const int box_w = width();
  const int box_h = height();
  // A widget at (100, 50) sized 80 by 20 with a 120 by 24 box gives x = 100 + 40 - 60 = 80 and y =
  // 50 + 20 + 6 = 76; without room below, y = 50 - 24 - 6 = 20.
  int x = global.x() + w / 2 - box_w / 2;
  int y = global.y() + h + MARGIN;
  if (QScreen* screen = widget->screen()) {
    const QRect area = screen->availableGeometry();
    if (x + box_w > area.right()) x = area.right() - box_w;
    // Checked after the right edge, so a box wider than the screen keeps its start visible.
    if (x < area.left()) x = area.left();
    if (y + box_h > area.bottom()) y = global.y() - box_h - MARGIN;
  }
  move(x, y);
  show();
}

void HoverTooltip::_language_changed() {
  QWidget* widget = _active.data();
  // Plain texts do not follow the language, and a hidden box is translated when next shown.
  if (!isVisible() || !widget || _texts.count(widget)) return;
  auto key = _keys.find(widget);
  if (key == _keys.end() || key->second.isEmpty()) return;
  _label->setText(korvex::tr(key->second.toStdString()));
  _label->adjustSize();
  adjustSize();
}

void HoverTooltip::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  _label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; font-size: %3px; padding: %4px %5px; "
                                       "border-radius: %6px; border: 1px solid %7; }")
                            .arg(c.button_background, c.button_text)
                            .arg(scaled_px(12))
                            .arg(scaled_px(5))
                            .arg(scaled_px(10))
                            .arg(scaled_px(6))
                            .arg(c.border));
  update();
}

void HoverTooltip::paintEvent(QPaintEvent*) {
  const ThemeColors& c = get_theme_manager().colors();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(to_qcolor(c.border), 1));
  painter.setBrush(to_qcolor(c.button_background));
  const qreal radius = scaled_px(6);
  // The half-pixel offset centres the 1 px outline on whole pixels and keeps it inside the widget.
  painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), radius, radius);
}

// The box has no parent, so the manager must delete it.
TooltipManager::TooltipManager() : _box(new HoverTooltip()) {}

TooltipManager::~TooltipManager() { delete _box; }

TooltipManager& get_tooltip_manager() {
  static TooltipManager* manager = new TooltipManager();  // lives for the whole process
  return *manager;
}

}  // namespace korvex
