#pragma once
// The interface's own hover tooltips: a rounded box in the button colours, at the interface
// scale, shown after the pointer rests on a registered widget and centred below it. A text is
// a translation key (it follows the language, even while shown) or a plain text.
#include <map>
#include <memory>

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace korvex {

class HoverTooltip : public QWidget {
  Q_OBJECT
 public:
  static constexpr int SHOW_DELAY_MS = 400;
  static constexpr int MARGIN = 6;  // between widget and box; fixed, not scaled

  explicit HoverTooltip(QWidget* parent = nullptr);
  ~HoverTooltip() override;

  void attach(QWidget* widget, const QString& key);
  void attach_text(QWidget* widget, const QString& text);
  void update_key(QWidget* widget, const QString& key);
  void update_text(QWidget* widget, const QString& text);
  void detach(QWidget* widget);
  void rerender();

  QLabel* label() const { return _label; }
  QWidget* active_widget() const { return _active; }
  bool is_pending() const { return _timer.isActive(); }
  // Shows the tooltip of the active widget now (what the timer does when it fires).
  void show_now() { _show(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _hook(QWidget* widget);
  void _show();
  void _hide();
  void _language_changed();
  void _forget(QObject* widget);
  QString _text_for(QWidget* widget, bool* found) const;

  std::map<QObject*, QString> _keys;
  std::map<QObject*, QString> _texts;
  std::map<QObject*, QMetaObject::Connection> _hooks;
  QPointer<QWidget> _active;
  QTimer _timer;
  QLabel* _label;
};

class TooltipManager {
 public:
  TooltipManager();
  ~TooltipManager();
  TooltipManager(const TooltipManager&) = delete;
  TooltipManager& operator=(const TooltipManager&) = delete;

  void register_key(QWidget* widget, const QString& key) { _box->attach(widget, key); }
  void register_text(QWidget* widget, const QString& text) { _box->attach_text(widget, text); }
  void update_key(QWidget* widget, const QString& key) { _box->update_key(widget, key); }
  void update_text(QWidget* widget, const QString& text) { _box->update_text(widget, text); }
  void detach(QWidget* widget) { _box->detach(widget); }
  HoverTooltip* box() const { return _box; }

 private:
  HoverTooltip* _box;
};

// The process-wide manager, created on first use (needs a QApplication).
TooltipManager& get_tooltip_manager();

}  // namespace korvex
