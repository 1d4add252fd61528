// A DOCX file from anywhere (a ZIP package of XML parts): read as text and counted, or refused
// with an error for the model; never a crash, a hang or a runaway allocation.
#include <exception>

#include "common/text.h"
#include "fuzz_support.h"
#include "skills/builtin/docs_formats.h"
#include "zip_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte odd: the rest is the parts of a package, split at "\x01"; even: the file itself.
  static const std::vector<std::string> names = {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels", "word/styles.xml"};
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  static fuzz::MemFile file;
  const std::string& path = file.write(data[0] & 1 ? fuzz::zip_parts(rest, names) : std::string(rest));
  try {
    const std::string text = korvex::docs::read_docx_text(path, "doc.docx", 20000, nullptr);
    FUZZ_CHECK(korvex::valid_utf8(text));
  } catch (const std::exception& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
  try {
    const korvex::docs::DocxStats stats = korvex::docs::docx_stats(path, "doc.docx", nullptr);
    FUZZ_CHECK(stats.paragraphs >= 0 && stats.tables >= 0 && stats.words >= 0);
  } catch (const std::exception& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
  return 0;
}
