#include "gui/accessible.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "gui/translations.h"

namespace korvex {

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
  get_translation_manager().add_callback(widget, [guard, key] {
    if (guard) guard->setAccessibleName(tr(key));
  });
}

void set_accessible_description_key(QWidget* widget, const std::string& key) {
  if (!widget) return;
  widget->setAccessibleDescription(tr(key));
  QPointer<QWidget> guard(widget);
  get_translation_manager().add_callback(widget, [guard, key] {
    if (guard) guard->setAccessibleDescription(tr(key));
  });
}

}  // namespace korvex
