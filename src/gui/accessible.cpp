#include "gui/accessible.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "gui/translations.h"

namespace korvex {

namespace {

class ScrollAreaAccessible : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QWidget* area) : QAccessibleWidget(area, QAccessible::Client) {}
  int childCount() const override { return isValid() ? static_cast<int>(children().size()) : 0; }
  QAccessibleInterface* child(int index) const override {
    if (!isValid()) return nullptr;
    const QList<QWidget*> kids = children();
    return index >= 0 && index < kids.size() ? QAccessible::queryAccessibleInterface(kids.at(index)) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!isValid() || !child) return -1;
    return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
  }

 private:
  QList<QWidget*> children() const {
    QList<QWidget*> out;
    for (QObject* object : widget()->children())
      if (auto* w = qobject_cast<QWidget*>(object); w && !w->isWindow()) out.append(w);
    return out;
  }
};

QAccessibleInterface* scroll_area_accessible(const QString& class_name, QObject* object) {
  // Asked class by class from the most derived: a scroll area Qt has its own node for (text
  // fields, lists) has been answered before its plain scroll-area classes come up.
  if (!object || !object->isWidgetType() || !qobject_cast<QAbstractScrollArea*>(object)) return nullptr;
  if (class_name == QLatin1String("korvex::ChatView") || class_name == QLatin1String("QScrollArea") ||
      class_name == QLatin1String("QAbstractScrollArea"))
    return new ScrollAreaAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

void install_accessible_nodes() {
  static const bool installed = [] {
    QAccessible::installFactory(scroll_area_accessible);
    return true;
  }();
  (void)installed;
}

void dispose_widget(QWidget* widget, bool later) {
  if (!widget) return;
  QWidget* focus = QApplication::focusWidget();
  if (focus && (focus == widget || widget->isAncestorOf(focus))) {
    // The focus goes to the nearest ancestor that takes it, as a user would expect, instead
    // of wherever the destructor would leave it.
    QWidget* next = widget->parentWidget();
    while (next && next->focusPolicy() == Qt::NoFocus) next = next->parentWidget();
    focus->clearFocus();
    if (next) next->setFocus(Qt::OtherFocusReason);
  }
  widget->hide();
  if (later) widget->deleteLater();
  else delete widget;
}

void set_accessible_key(QWidget* widget, const std::string& key) {
  if (!widget) return;
  widget->setAccessibleName(tr(key));
  QPointer<QWidget> guard(widget);
  // Captures a copy of the key, since the caller's string may be gone by then.
  get_translation_manager().add_callback(widget, [guard, key] {
    if (guard) guard->setAccessibleName(tr(key));
  });
}

void set_accessible_description_key(QWidget* widget, const std::string& key) {
  if (!widget) return;
  widget->setAccessibleDescription(tr(key));
  // Reads null once the widget is destroyed, so a late callback does nothing.
  QPointer<QWidget> guard(widget);
  get_translation_manager().add_callback(widget, [guard, key] {
    if (guard) guard->setAccessibleDescription(tr(key));
  });
}

}  // namespace korvex
