#pragma once
// Accessible names from translated texts, so that screen readers and UI automation find every
// interactive widget in the current language.
#include <string>

class QWidget;

namespace korvex {

// Takes a widget out of the window for good: it gives up the keyboard focus it or a child
// holds, leaves sight (announced as hidden while it is still whole) and is deleted, at once or,
// with `later`, from the event loop. A widget deleted while shown sends the pointer's enter and
// leave and the focus on from inside its destructor; a screen reader's bridge then asks for the
// half-destroyed widget and keeps an entry for it that outlives it (and that a later widget at
// the same address inherits). A hidden widget without focus is destroyed without a word.
void dispose_widget(QWidget* widget, bool later = false);

// Installs, once, this program's accessibility nodes for widgets whose stock node fails a
// screen reader: scroll areas (the transcript, the pages). Qt's node for a scroll area counts
// the scroll bars among its children only while they show, and reads a child by its index
// without a bound: a reader that learned "child 1" while a page scrolled asks for it after the
// bar went (Clear, a shorter page) and gets a pointer from past the end of a list. Ours counts
// the scroll area's widgets, the same number whether a bar shows or not, and a child asked for
// past them is none.
void install_accessible_nodes();

// Sets the widget's accessible name to tr(key) now and again after every language change.
void set_accessible_key(QWidget* widget, const std::string& key);

// The same for the accessible description: for widgets whose name is their own changing text
// (a count), the translated text says what that text is.
void set_accessible_description_key(QWidget* widget, const std::string& key);

}  // namespace korvex
