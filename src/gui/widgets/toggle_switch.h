#pragma once
// The on/off control for boolean settings: a pill-shaped track whose colour blends from the
// palette's off to its on colour while a round knob slides across. A checkable button underneath,
// so assistive technology reads it as a check box with its state and turns it like one.
#include <QAbstractButton>
#include <QPropertyAnimation>

namespace korvex {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(double knob_position READ knob_position WRITE set_knob_position)
 public:
  static constexpr int ANIMATION_MS = 150;

  explicit ToggleSwitch(bool checked = false, QWidget* parent = nullptr);

  bool is_checked() const { return isChecked(); }
  // Changes the state without emitting toggled; nothing happens when the state is the same.
  void set_checked(bool checked, bool animate = false);
  double knob_position() const { return _knob; }
  void set_knob_position(double position);
  void rerender();

  // On, but what it turns on is not working: the track takes the error colour instead of the
  // healthy one, so the switch never reads as a plain "on" beside a failure.
  void set_troubled(bool troubled);
  bool is_troubled() const { return _troubled; }

  QPropertyAnimation* animation() const { return _animation; }
  // The track colour for a knob position, from the current palette.
  static QColor track_color(double position);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void checkStateSet() override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void _animate_to(double end);

  double _knob;
  bool _instant = false;
  bool _troubled = false;
  QPropertyAnimation* _animation;
};

}  // namespace korvex
