#pragma once
// Accessible names from translated texts, so that screen readers and UI automation find every
// interactive widget in the current language.
#include <string>

class QWidget;

namespace korvex {

// Sets the widget's accessible name to tr(key) now and again after every language change.
void set_accessible_key(QWidget* widget, const std::string& key);

// The same for the accessible description: for widgets whose name is their own changing text
// (a count), the translated text says what that text is.
void set_accessible_description_key(QWidget* widget, const std::string& key);

}  // namespace korvex
