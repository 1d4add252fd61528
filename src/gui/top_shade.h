#pragma once
// The band behind the controls that float over the top of the chat area: the window's own
// background, solid down to the controls' lower edge and fading out below it, so that text
// scrolled under them never shows through, while the chat keeps its full height.
#include <QWidget>

namespace korvex {

class TopShade : public QWidget {
  Q_OBJECT
 public:
  explicit TopShade(QWidget* parent = nullptr);

  // Height of the solid part and of the fade below it, in pixels.
  void set_band(int solid, int fade);
  int solid_height() const { return _solid; }
  int fade_height() const { return _fade; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _solid = 0;
  int _fade = 0;
};

}  // namespace korvex
