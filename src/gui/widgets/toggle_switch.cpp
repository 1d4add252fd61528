/*
 * Turns Qt's checked state into a knob that slides along a coloured track. A left press or Enter
 * calls click, and set_checked calls setChecked; the change reaches checkStateSet, which either
 * puts the knob at its end at once or starts the animation. The animation writes the knob_position
 * property step by step, each write asks for a repaint, and paintEvent takes position and colour
 * from _knob, not from the checked state.
 */
#include "gui/widgets/toggle_switch.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>

#include "gui/scale.h"
#include "gui/theme.h"

namespace korvex {

ToggleSwitch::ToggleSwitch(bool checked, QWidget* parent)
    : QAbstractButton(parent), _knob(checked ? 1.0 : 0.0), _animation(new QPropertyAnimation(this, "knob_position", this)) {
  _animation->setDuration(ANIMATION_MS);
  _animation->setEasingCurve(QEasingCurve::InOutCubic);
  // setChecked has no effect on a button that is not checkable, so this comes first. _instant then
  // keeps the starting state from sliding in.
  setCheckable(true);
  _instant = true;
  setChecked(checked);
  _instant = false;
  setCursor(Qt::PointingHandCursor);
  // Reachable by keyboard as well: Space or Enter flips it like a click.
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(scaled_size(46, 24));
}

QSize ToggleSwitch::sizeHint() const { return scaled_size(46, 24); }

void ToggleSwitch::set_checked(bool checked, bool animate) {
  if (checked == isChecked()) return;
  // Holds back toggled, so showing a stored state does not run the handlers that would store it
  // again. checkStateSet is a virtual call, not a signal, and still moves the knob.
  const QSignalBlocker quiet(this);
  _instant = !animate;
  setChecked(checked);
  _instant = false;
}

void ToggleSwitch::checkStateSet() {
  const double end = isChecked() ? 1.0 : 0.0;
  if (_instant) {
    // A slide still running would overwrite the end position at its next step.
    _animation->stop();
    set_knob_position(end);
  } else {
    _animate_to(end);
  }
}

void ToggleSwitch::set_troubled(bool troubled) {
  if (troubled == _troubled) return;
  _troubled = troubled;
  update();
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
  // Starts from where the knob is now, so a flip in mid-slide turns back without a jump: at 0.6 it
  // goes from 0.6 to 0.
  _animation->setStartValue(_knob);
  _animation->setEndValue(end);
  _animation->start();
}

bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // A switch answers on the press, as the track is grabbed, not when the button comes up; the
  // release then finds nothing held down and does nothing more.
  click();
  event->accept();
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!event->isAutoRepeat()) click();
      event->accept();
      return;
    default:
      // Space goes through the button's own handling: held down on press, flipped on release.
      QAbstractButton::keyPressEvent(event);
  }
}

QColor ToggleSwitch::track_color(double position) {
  const ThemeColors& c = get_theme_manager().colors();
  const QColor off = to_qcolor(c.toggle_off);
  const QColor on = to_qcolor(c.toggle_on);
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
  if (_troubled) {
    QColor error = to_qcolor(c.error);
    const QColor off = to_qcolor(c.toggle_off);
    auto blend = [this](int a, int b) { return static_cast<int>(a + (b - a) * _knob); };
    painter.setBrush(QColor(blend(off.red(), error.red()), blend(off.green(), error.green()), blend(off.blue(), error.blue())));
  } else {
    painter.setBrush(track_color(_knob));
  }
  painter.drawRoundedRect(QRectF(0, 0, w, h), h / 2.0, h / 2.0);
  // With w 46, h 24 and m 2 the knob is 20 wide and travels 22: its left edge runs from 2 to 24,
  // leaving the same margin at both ends.
  const double d = h - 2 * m;
  painter.setBrush(to_qcolor(c.toggle_knob));
  painter.drawEllipse(QRectF(m + _knob * (w - d - 2 * m), m, d, d));
  if (hasFocus()) {
    // A keyboard user needs to see where the focus is.
    QColor ring = to_qcolor(c.highlight);
    ring.setAlpha(160);
    painter.setPen(QPen(ring, 1.5));
    painter.setBrush(Qt::NoBrush);
    // Inset by half the pen's width, so the whole stroke stays inside the widget.
    painter.drawRoundedRect(QRectF(0.75, 0.75, w - 1.5, h - 1.5), h / 2.0 - 0.75, h / 2.0 - 0.75);
  }
}

}  // namespace korvex
