#pragma once
// The on/off control for boolean settings: a pill-shaped track whose colour blends from the
// palette's off to its on colour while a round knob slides across.
#include <QPropertyAnimation>
#include <QWidget>

namespace korvex {

class ToggleSwitch : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double knob_position READ knob_position WRITE set_knob_position)
 public:
  static constexpr int ANIMATION_MS = 150;

  explicit ToggleSwitch(bool checked = false, QWidget* parent = nullptr);

  bool is_checked() const { return _checked; }
  // Changes the state without emitting toggled; nothing happens when the state is the same.
  void set_checked(bool checked, bool animate = false);
  double knob_position() const { return _knob; }
  void set_knob_position(double position);
  void rerender();

  QPropertyAnimation* animation() const { return _animation; }
  // The track colour for a knob position, from the current palette.
  static QColor track_color(double position);

 Q_SIGNALS:
  void toggled(bool checked);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _flip();
  void _animate_to(double end);

  bool _checked;
  double _knob;
  QPropertyAnimation* _animation;
};

}  // namespace korvex
