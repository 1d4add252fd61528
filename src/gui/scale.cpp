#include "gui/scale.h"

#include <algorithm>
#include <cmath>

#include <QApplication>

#include "config/local_settings.h"
#include "config/settings.h"

namespace korvex {
namespace {

double two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

ScaleManager::ScaleManager(LocalSettings* settings)
    : _settings(settings), _scale(settings ? settings->gui_scale() : settings::GUI_SCALE_DEFAULT) {
  if (_scale != settings::GUI_SCALE_DEFAULT) _apply_font();
}

void ScaleManager::attach_settings(LocalSettings* settings) {
  _settings = settings;
  const double stored = settings->gui_scale();
  if (stored == _scale) return;
  _scale = stored;
  _apply_font();
}

int ScaleManager::scale_percent() const { return static_cast<int>(std::lround(_scale * 100.0)); }

void ScaleManager::set_scale(double factor) {
  const double value = two_decimals(std::clamp(factor, settings::GUI_SCALE_MIN, settings::GUI_SCALE_MAX));
  if (value == _scale) return;
  _scale = value;
  if (_settings) _settings->set_gui_scale(_scale);
  _apply_font();
  notify();
}

double ScaleManager::zoom_in() {
  set_scale(_scale + settings::GUI_SCALE_STEP);
  return _scale;
}

double ScaleManager::zoom_out() {
  set_scale(_scale - settings::GUI_SCALE_STEP);
  return _scale;
}

double ScaleManager::reset() {
  set_scale(settings::GUI_SCALE_DEFAULT);
  return _scale;
}

void ScaleManager::_apply_font() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  if (!_base_font) _base_font = QApplication::font();
  QFont font = *_base_font;
  // A platform font given in pixels has no point size; scale the pixels then.
  if (_base_font->pointSizeF() > 0)
    font.setPointSizeF(_base_font->pointSizeF() * _scale);
  else if (_base_font->pixelSize() > 0)
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(_base_font->pixelSize() * _scale))));
  font.setWeight(QFont::Medium);
  QApplication::setFont(font);
  // Re-installing the same sheet polishes every styled widget again with the new font.
  app->setStyleSheet(app->styleSheet());
}

ScaleManager& get_scale_manager(LocalSettings* settings) {
  static ScaleManager* manager = nullptr;  // never destroyed: widgets call it to the end
  if (!manager) {
    manager = new ScaleManager(settings);
  } else if (settings && !manager->has_settings()) {
    manager->attach_settings(settings);
  }
  return *manager;
}

int scaled_px(double px) {
  // nearbyint rounds half to even in the default rounding mode.
  return static_cast<int>(std::nearbyint(px * get_scale_manager().scale()));
}

QSize scaled_size(double width, double height) { return {scaled_px(width), scaled_px(height)}; }

}  // namespace korvex
