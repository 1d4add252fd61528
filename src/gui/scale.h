#pragma once
// The interface zoom factor (50 % to 300 % in 5 % steps): the application font follows it, and
// every pixel size a widget computes goes through scaled_px.
#include <functional>
#include <optional>

#include <QFont>
#include <QSize>

#include "gui/weak_receivers.h"

namespace korvex {

class LocalSettings;

class ScaleManager : public ChangeNotifier {
 public:
  explicit ScaleManager(LocalSettings* settings = nullptr);

  double scale() const { return _scale; }
  int scale_percent() const;
  void set_scale(double factor);
  double zoom_in();
  double zoom_out();
  double reset();


  bool has_settings() const { return _settings != nullptr; }
  // Reads the stored factor and applies it to the font when it differs; no notification.
  void attach_settings(LocalSettings* settings);

 private:
  void _apply_font();

  LocalSettings* _settings = nullptr;
  double _scale;
  std::optional<QFont> _base_font;
};

ScaleManager& get_scale_manager(LocalSettings* settings = nullptr);

// px times the shared factor, rounded half to even.
int scaled_px(double px);
QSize scaled_size(double width, double height);

}  // namespace korvex
