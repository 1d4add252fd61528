/*
 * Each setter applies its translated text at once, then registers a callback that looks the key up
 * again.
 */
#include "gui/accessible.h"

#include <QPointer>
#include <QWidget>

#include "gui/translations.h"

namespace korvex {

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
