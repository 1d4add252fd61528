// An XLSX file from anywhere (a ZIP package of XML parts): read as text, its sheets listed,
// or refused with an error for the model; never a crash, a hang or a runaway allocation.
#include <exception>

#include "common/text.h"
#include "fuzz_support.h"
#include "skills/builtin/docs_formats.h"
#include "zip_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte odd: the rest is the parts of a package, split at "\x01"; even: the file itself.
  static const std::vector<std::string> names = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml", "xl/worksheets/sheet2.xml"};
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  static fuzz::MemFile file;
  const std::string& path = file.write(data[0] & 1 ? fuzz::zip_parts(rest, names) : std::string(rest));
  try {
    const std::string text = korvex::docs::read_xlsx_text(path, "book.xlsx", std::nullopt, 20000, nullptr);
    FUZZ_CHECK(korvex::valid_utf8(text));
  } catch (const std::exception& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
  try {
    const korvex::docs::XlsxStats stats = korvex::docs::xlsx_stats(path, "book.xlsx", nullptr);
    if (stats.first_sheet_rows) FUZZ_CHECK(*stats.first_sheet_rows >= 0);
  } catch (const std::exception& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
  // A cell's value as stored: its type, raw text and style come from the sheet's XML.
  static const char* const types[] = {"", "n", "s", "str", "inlineStr", "b", "e", "d"};
  const std::string_view raw = rest.substr(0, rest.find('\x01'));
  const std::string value = korvex::docs::xlsx_value_text(types[data[0] >> 1 & 7], raw, data[0] & 16, data[0] & 32);
  FUZZ_CHECK(korvex::valid_utf8(value) || !korvex::valid_utf8(raw));
  return 0;
}
