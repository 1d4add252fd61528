#pragma once
// Accessible names from translated texts, so that screen readers and UI automation find every
// interactive widget in the current language.
#include <string>

class QWidget;

namespace korvex {

// Sets the widget's accessible name to tr(key) now and again after every language change.
void set_accessible_key(QWidget* widget, const std::string& key);

}  // namespace korvex
