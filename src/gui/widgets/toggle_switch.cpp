/*
 * Keeps the logical state apart from the knob's place: the state changes at once and the knob
 * slides after it. A click or a key press goes through _flip, which emits toggled, while code
 * calls set_checked, which stays silent. Both end in the knob_position property, whose setter asks
 * for a repaint, and painting derives the track colour and the knob's place from that one number.
 */
#include "gui/widgets/toggle_switch.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "gui/scale.h"
#include "gui/theme.h"

namespace korvex {

// The property name given to the animation must match the Q_PROPERTY in the header. The knob
// starts at its end position, so the first paint shows no slide.
ToggleSwitch::ToggleSwitch(bool checked, QWidget* parent)
    : QWidget(parent), _checked(checked), _knob(checked ? 1.0 : 0.0), _animation(new QPropertyAnimation(this, "knob_position", this)) {
  _animation->setDuration(ANIMATION_MS);
  _animation->setEasingCurve(QEasingCurve::InOutCubic);
  setCursor(Qt::PointingHandCursor);
  // Reachable by keyboard as well: Space or Enter flips it like a click.
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(scaled_size(46, 24));
}

void ToggleSwitch::set_checked(bool checked, bool animate) {
  if (checked == _checked) return;
  _checked = checked;
  if (animate) {
    _animate_to(checked ? 1.0 : 0.0);
  } else {
    // A slide still running would overwrite the position set next.
    _animation->stop();
    set_knob_position(checked ? 1.0 : 0.0);
  }
}

void ToggleSwitch::set_knob_position(double position) {
  _knob = position;
  update();
}

void ToggleSwitch::rerender() {
  setFixedSize(scaled_size(46, 24));
  update();
}

void ToggleSwitch::_animate_to(double end) {
  _animation->stop();
  // Starts from where the knob is now, so a flip in mid-slide turns back without a jump.
  _animation->setStartValue(_knob);
  _animation->setEndValue(end);
  _animation->start();
}

void ToggleSwitch::_flip() {
  _checked = !_checked;
  _animate_to(_checked ? 1.0 : 0.0);
  // Emitted last, so a slot that asks is_checked gets the new state.
  Q_EMIT toggled(_checked);
}

void ToggleSwitch::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  _flip();
  event->accept();
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A held key flips once; its repeats are accepted but do nothing.
      if (!event->isAutoRepeat()) _flip();
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

QColor ToggleSwitch::track_color(double position) {
  const ThemeColors& c = get_theme_manager().colors();
  const QColor off = to_qcolor(c.toggle_off);
  const QColor on = to_qcolor(c.toggle_on);
  // From 100 to 200 at position 0.25 gives 125; fractions are cut off.
  auto blend = [position](int a, int b) { return static_cast<int>(a + (b - a) * position); };
  return QColor(blend(off.red(), on.red()), blend(off.green(), on.green()), blend(off.blue(), on.blue()));
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  const ThemeColors& c = get_theme_manager().colors();
  const int w = width();
  const int h = height();
  const int m = scaled_px(2);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(track_color(_knob));
  painter.drawRoundedRect(QRectF(0, 0, w, h), h / 2.0, h / 2.0);
  const double d = h - 2 * m;
  painter.setBrush(to_qcolor(c.toggle_knob));
  // With h 24, w 46 and m 2, d is 20 and the knob's left edge travels from 2 to 24, which leaves
  // the same margin of 2 on the right.
  painter.drawEllipse(QRectF(m + _knob * (w - d - 2 * m), m, d, d));
  if (hasFocus()) {
    // A keyboard user needs to see where the focus is.
    QColor ring = to_qcolor(c.highlight);
    ring.setAlpha(160);
    painter.setPen(QPen(ring, 1.5));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so half its width of 1.5 is taken off each side to keep the
    // ring inside the widget.
    painter.drawRoundedRect(QRectF(0.75, 0.75, w - 1.5, h - 1.5), h / 2.0 - 0.75, h / 2.0 - 0.75);
  }
}

}  // namespace korvex
