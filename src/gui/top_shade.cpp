#include "gui/top_shade.h"

#include <algorithm>

#include <QLinearGradient>
#include <QPainter>

namespace korvex {

TopShade::TopShade(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("top_shade"));
  // Clicks and the wheel reach the chat beneath; only the floating controls take them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void TopShade::set_band(int solid, int fade) {
  _solid = std::max(0, solid);
  _fade = std::max(0, fade);
  resize(width(), _solid + _fade);
  update();
}

void TopShade::paintEvent(QPaintEvent*) {
  // The palette follows the theme; the chat's own background is the same colour.
  const QColor solid = palette().color(QPalette::Window);
  QColor clear = solid;
  clear.setAlpha(0);
  QPainter painter(this);
  painter.fillRect(QRect(0, 0, width(), _solid), solid);
  if (_fade > 0) {
    QLinearGradient gradient(0, _solid, 0, _solid + _fade);
    gradient.setColorAt(0, solid);
    gradient.setColorAt(1, clear);
    painter.fillRect(QRect(0, _solid, width(), _fade), gradient);
  }
}

}  // namespace korvex
