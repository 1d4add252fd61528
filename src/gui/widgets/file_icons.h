#pragma once
// Which shipped icon stands for a file, by its extension.
#include <map>
#include <string>

namespace korvex {

// Lower-case extension with its dot (".pdf") -> icon name (see get_icon).
const std::map<std::string, std::string>& EXT_TO_ICON();

// The icon for a lower-case extension with its dot; "file_generic" for any other.
std::string icon_for_extension(const std::string& extension);

}  // namespace korvex
