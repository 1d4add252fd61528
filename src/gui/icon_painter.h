#pragma once
// Draws the shipped icons. The PNG files in data/gui/icons are made from this by the
// korvex-make-icons tool, so the pictures are ours and can be regenerated at any size.
#include <string>

#include <QImage>

namespace korvex {

// A square transparent picture of `size` pixels; a null image for an unknown name.
QImage paint_icon(const std::string& name, int size);

}  // namespace korvex
