/*
 * Maps a file extension to an icon name through one constant table; icon_for_extension looks the
 * extension up exactly as given and falls back to a generic icon.
 */
#include "gui/widgets/file_icons.h"

namespace korvex {

const std::map<std::string, std::string>& EXT_TO_ICON() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string, std::string> table = {
      {".pdf", "file_pdf"},   {".docx", "file_docx"}, {".doc", "file_docx"}, {".xlsx", "file_xlsx"},
      {".xls", "file_xlsx"},  {".csv", "file_csv"},   {".txt", "file_txt"},  {".md", "file_txt"},
      {".log", "file_txt"},   {".html", "file_html"}, {".htm", "file_html"}, {".json", "file_json"},
      {".xml", "file_json"},  {".py", "file_py"},     {".js", "file_js"},    {".ts", "file_js"},
      {".zip", "file_zip"},   {".rar", "file_zip"},   {".7z", "file_zip"},   {".tar", "file_zip"},
      {".gz", "file_zip"},
  };
  return table;
}

std::string icon_for_extension(const std::string& extension) {
  const auto& table = EXT_TO_ICON();
  const auto it = table.find(extension);
  return it == table.end() ? "file_generic" : it->second;
}

}  // namespace korvex
