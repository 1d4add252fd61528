// PDF: text through poppler, writing through libharu.
#include <cmath>
#include <cstdio>
#include <mutex>

#include <QList>
#include <QString>

#include <hpdf.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/paths.h"
#include "common/text.h"
#include "common/text_io.h"
#include "skills/builtin/docs_formats.h"
#include "skills/utils/font_search.h"

namespace korvex::docs {

namespace {

// Reads PDF page text through poppler and lays Markdown-like text out on A4 pages through libharu.
// Both readers open their document under one process-wide lock and hold the lock until that
// document is gone. For writing, each input line becomes a heading, a paragraph or a gap, and
// PdfLayout wraps it and places it at a running height, adding pages as they fill. libharu reports
// errors through a callback into one slot, which check() turns into a DocError. The document is
// built in memory first and reaches the target through a temporary file, so a refused character
// leaves an existing file as it was.
bool stopped(Stop stop) { return stop && stop->load(); }

// Poppler keeps process-wide state; one document at a time keeps it out of trouble.
std::mutex& poppler_mutex() {
  static std::mutex m;
  return m;
}

// The handler belongs to the whole process, so it is installed once, before the first document is
// opened.
void quiet_poppler() {
  static std::once_flag once;
  // Damaged files make poppler talk on standard error; the caller gets one clear message.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::unique_ptr<poppler::document> open_pdf(const fs::path& path, const std::string& shown) {
  quiet_poppler();
  // Throws before poppler sees the path if this is not a regular file. On Linux the descriptor
  // must stay open until load_from_file returns, because the /proc path names it only while it is
  // open.
  const int fd = open_regular(path, shown);
#ifdef __linux__
  // The descriptor checked as a regular file is the one poppler reads.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(fd)));
  ::close(fd);
#elif defined(_WIN32)
  _close(fd);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path_text(path)));
#else
  ::close(fd);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path_text(path)));
#endif
  // A damaged file gives a null document, so this test has to come before is_locked(). A file that
  // needs a password does give a document, but one whose pages cannot be read.
  if (!doc) throw DocError("Cannot read the PDF " + shown + ": the file is damaged or is not a PDF");
  if (doc->is_locked()) throw DocError("Cannot read the PDF " + shown + ": it is protected by a password");
  return doc;
}

}  // namespace

int pdf_page_count(const fs::path& path, const std::string& shown) {
  const std::lock_guard<std::mutex> lock(poppler_mutex());
  return open_pdf(path, shown)->pages();
}

std::string read_pdf_text(const fs::path& path, const std::string& shown, const std::optional<std::string>& pages,
                          std::size_t limit, Stop stop) {
  // Declared before the document, so the document is destroyed first, while the lock is still
  // held.
  const std::lock_guard<std::mutex> lock(poppler_mutex());
  const std::unique_ptr<poppler::document> doc = open_pdf(path, shown);
  const int count = doc->pages();
  std::vector<int> list;
  // An empty range text means all pages here. parse_page_range itself would refuse it as a part
  // that is not a number.
  if (pages && !pages->empty()) {
    list = parse_page_range(*pages, count);
  } else {
    for (int i = 0; i < count; ++i) list.push_back(i);
  }
  std::string out;
  std::size_t chars = 0;
  for (const int index : list) {
    if (stopped(stop)) throw DocError("Cancelled");
    if (index < 0 || index >= count) continue;
    const std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (!page) continue;
    // An empty rectangle asks poppler for the whole page.
    const poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // Poppler ends a page with a form feed and blank lines: the page marker says as much.
    const std::string text = trim_right(sanitize_utf8(std::string_view(bytes.data(), bytes.size())));
    // A page of blanks gets no marker, so the numbers in the output may skip: with page 2 empty,
    // page 3 follows page 1.
    if (trim(text).empty()) continue;
    std::string part = (out.empty() ? "" : "\n\n") + std::string("--- Page ") + std::to_string(index + 1) + " ---\n" + text;
    // Counts characters, not bytes, and includes the marker and the blank line between pages. Text
    // of exactly `limit` characters does not stop the loop, so a result longer than the limit is
    // the sign that something may be cut.
    chars += char_count(part);
    out += part;
    if (chars > limit) break;  // later pages cannot change what is kept
  }
  if (out.empty()) return "(no text content found in PDF)";
  return out;
}

// ---- writing ----

namespace {

constexpr double PAGE_HEIGHT_MM = 297;
constexpr double MARGIN_MM = 10;
constexpr double BOTTOM_MARGIN_MM = 15;
constexpr double CELL_PADDING_MM = 1;  // text inside a cell keeps this distance from its edges
// 210 - 20 - 2 = 188 mm for text.
constexpr double TEXT_WIDTH_MM = 210 - 2 * MARGIN_MM - 2 * CELL_PADDING_MM;

// PDF works in points, 72 to the inch of 25.4 mm: the 297 mm page height is about 841.9 points.
double pt(double mm) { return mm * 72.0 / 25.4; }
double mm(double points) { return points * 25.4 / 72.0; }

// The code points of UTF-8 text (undecodable bytes as U+FFFD).
std::u32string code_points(std::string_view s) {
  const QString q = qstr(s);
  std::u32string out;
  for (const char32_t c : q.toUcs4()) out += c;
  return out;
}

std::string utf8(char32_t c) {
  const char32_t one[] = {c, 0};
  return QString::fromUcs4(one, 1).toStdString();
}

std::string code_name(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// Windows-1252 (the built-in fonts' WinAnsiEncoding) for a code point, or 0 when it has none.
unsigned char win_ansi(char32_t c) {
  // ASCII and U+00A0 to U+00FF keep their value as the byte, so U+00E9 is 0xE9. The table covers
  // the characters that sit between 0x80 and 0x9F, such as U+20AC at 0x80. No match gives the byte
  // 0, so 0 is free to mean "none".
  if (c >= 0x20 && c < 0x7F) return static_cast<unsigned char>(c);
  if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
  static const std::pair<char32_t, unsigned char> extra[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
      {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
      {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
      {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (const auto& [code, byte] : extra) {
    if (code == c) return byte;
  }
  return 0;
}

// Characters that print as nothing: controls, zero-width marks, the byte-order mark and
// variation selectors. They are dropped rather than refused; a tab becomes four blanks.
std::u32string printable(std::u32string_view s) {
  std::u32string out;
  for (const char32_t c : s) {
    if (c == '\t') out += U"    ";
    else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    else if ((c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F)) continue;
    else out += c;
  }
  return out;
}

void on_haru_error(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* slot = static_cast<std::pair<HPDF_STATUS, HPDF_STATUS>*>(data);
  // Keeps only the first error, since later ones are often its consequences. It returns rather
  // than throws, so that no exception passes through the C library; callers must run check() after
  // their libharu calls.
  if (slot->first == 0) *slot = {code, detail};
}

// Owns the libharu document, and with it the pages and fonts it hands out. `y_` runs in
// millimetres down from the top of the page, while PDF coordinates are points up from the bottom;
// line() converts between them. libharu keeps the address of `error_`, so the object must stay
// where it was built.
class PdfLayout {
 public:
  explicit PdfLayout(const FontFiles& fonts) {
    pdf_ = HPDF_New(on_haru_error, &error_);
    if (!pdf_) throw DocError("The PDF writer could not start (out of memory)");
    try {
      HPDF_SetCompressionMode(pdf_, HPDF_COMP_ALL);
      choose_fonts(fonts);
      new_page();
    } catch (...) {
      HPDF_Free(pdf_);
      throw;
    }
  }
  ~PdfLayout() { HPDF_Free(pdf_); }

  void heading(std::u32string_view text, double size, double height) { block(text, bold(), size, height); }
  void paragraph(std::u32string_view text) { block(text, regular_, 11, 6); }
  // Only moves the position; the page breaks when the next line is placed. Blank lines at the end
  // therefore add no page, and a gap at the foot of a page does not carry over to the next one.
  void gap(double height) { y_ += height; }

  void save(const fs::path& target) {
    const std::string file = path_text(target);
    HPDF_SaveToFile(pdf_, file.c_str());
    check("saving the PDF");
  }

 private:
  void check(const char* doing) {
    if (error_.first == 0) return;
    char buffer[160];
    const char* what = "";
    if (error_.first == 0x1016 || error_.first == 0x1017) what = ": the file cannot be written";
    else if (error_.first == 0x1015) what = ": out of memory";
    std::snprintf(buffer, sizeof buffer, "PDF writer error 0x%04X (detail %u) while %s%s",
                  static_cast<unsigned>(error_.first), static_cast<unsigned>(error_.second), doing, what);
    throw DocError(buffer);
  }

  // Gives null instead of throwing, so that the caller can fall back to another font. The error
  // stays in the slot, and the caller must clear it with reset_error(). From a .ttc collection the
  // first face is taken.
  HPDF_Font load_ttf(const std::string& file) {
    const char* name = file.size() > 4 && to_lower_unicode(file.substr(file.size() - 4)) == ".ttc"
                           ? HPDF_LoadTTFontFromFile2(pdf_, file.c_str(), 0, HPDF_TRUE)
                           : HPDF_LoadTTFontFromFile(pdf_, file.c_str(), HPDF_TRUE);
    if (!name || error_.first) return nullptr;
    HPDF_Font font = HPDF_GetFont(pdf_, name, "UTF-8");
    return error_.first ? nullptr : font;
  }

  void reset_error() {
    HPDF_ResetError(pdf_);
    // Without clearing the slot too, the next check() would throw for a failure that the fallback
    // has already dealt with.
    error_ = {0, 0};
  }

  void choose_fonts(const FontFiles& files) {
    if (files.regular) {
      // The UTF encodings must be registered before "UTF-8" can be selected here or asked for in
      // load_ttf.
      HPDF_UseUTFEncodings(pdf_);
      HPDF_SetCurrentEncoder(pdf_, "UTF-8");
      regular_ = error_.first ? nullptr : load_ttf(*files.regular);
      if (regular_) {
        unicode_ = true;
        font_label_ = fs::path(*files.regular).stem().string();
        // Remembered only when the regular face has loaded. encode() picks the encoding from
        // `unicode_` alone, so the regular and bold faces must always be of the same kind.
        bold_file_ = files.bold;
        return;
      }
      reset_error();
    }
    regular_ = HPDF_GetFont(pdf_, "Helvetica", "WinAnsiEncoding");
    check("choosing the font");
    font_label_ = "Helvetica";
  }

  // The bold face is embedded only when a heading needs it.
  HPDF_Font bold() {
    if (bold_) return bold_;
    if (!unicode_) {
      bold_ = HPDF_GetFont(pdf_, "Helvetica-Bold", "WinAnsiEncoding");
      check("choosing the font");
      return bold_;
    }
    if (bold_file_) bold_ = load_ttf(*bold_file_);
    // With no bold file, or one that does not load, headings use the regular face, which has the
    // same encoding. `bold_` is set in either case, so the load is not tried again.
    if (!bold_) {
      reset_error();
      bold_ = regular_;
    }
    return bold_;
  }

  // Text in the font's encoding; refuses characters the font cannot print, so that a PDF
  // never silently lacks part of its text.
  std::string encode(std::u32string_view text, HPDF_Font font) {
    std::string out;
    if (unicode_) {
      // Reaches into libharu's font data to ask for the glyph, where index 0 means the font has
      // none. The lookup takes 16 bits, so code points above U+FFFF are refused first: a cast
      // would silently test a different character.
      HPDF_FontDef def = static_cast<HPDF_FontAttr>(font->attr)->fontdef;
      for (const char32_t c : text) {
        if (c > 0xFFFF || (c != ' ' && HPDF_TTFontDef_GetGlyphid(def, static_cast<HPDF_UINT16>(c)) == 0))
          throw DocError("Cannot write the PDF: the font " + font_label_ + " has no character '" + utf8(c) + "' (" +
                         code_name(c) + "); leave it out or replace it");
        out += utf8(c);
      }
    } else {
      for (const char32_t c : text) {
        const unsigned char b = win_ansi(c);
        if (!b)
          throw DocError("Cannot write the PDF: the built-in font Helvetica cannot print '" + utf8(c) + "' (" +
                         code_name(c) + "); it has only Western European characters, and no Unicode font "
                         "(DejaVu Sans) is installed");
        out += static_cast<char>(b);
      }
    }
    return out;
  }

  double width_mm(const std::string& encoded, HPDF_Font font, double size) {
    if (encoded.empty()) return 0;
    const HPDF_TextWidth w =
        HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(encoded.data()), static_cast<HPDF_UINT>(encoded.size()));
    check("measuring text");
    // libharu gives widths in thousandths of the font size. A width of 500 at size 11 is 5.5
    // points, or about 1.94 mm.
    return mm(static_cast<double>(w.width) * size / 1000.0);
  }

  void new_page() {
    page_ = HPDF_AddPage(pdf_);
    check("adding a page");
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    check("adding a page");
    y_ = MARGIN_MM;
  }

  // One line in a cell of the given height, breaking the page first when it would cross the
  // bottom margin.
  void line(const std::string& encoded, HPDF_Font font, double size, double height) {
    // The last usable position is 297 - 15 = 282 mm. Paragraph lines of 6 mm start at 10 mm, so 45
    // fit and end at 280; the 46th would reach 286 and opens a new page.
    if (y_ + height > PAGE_HEIGHT_MM - BOTTOM_MARGIN_MM) new_page();
    if (!encoded.empty()) {
      // Puts the baseline 0.3 of the font size below the middle of the cell, so the letters look
      // centred. For size 11 in a 6 mm cell that is 3 + 1.16 = 4.16 mm below `y_`.
      const double baseline = y_ + 0.5 * height + 0.3 * mm(size);
      HPDF_Page_BeginText(page_);
      HPDF_Page_SetFontAndSize(page_, font, static_cast<HPDF_REAL>(size));
      HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(pt(MARGIN_MM + CELL_PADDING_MM)),
                        static_cast<HPDF_REAL>(pt(PAGE_HEIGHT_MM - baseline)), encoded.c_str());
      HPDF_Page_EndText(page_);
      check("writing text");
    }
    y_ += height;
  }

  // Text wrapped to the width at blanks; a word wider than a line is broken between
  // characters.
  void block(std::u32string_view raw, HPDF_Font font, double size, double height) {
    const std::u32string text = printable(raw);
    encode(text, font);  // refuses an unprintable character before anything is laid out
    const std::string space = encode(U" ", font);
    const double space_width = width_mm(space, font, size);
    // Holds the line being filled, already encoded. Its width is kept as a running sum, so the
    // line is not measured again for each word.
    std::string current;
    double current_width = 0;
    auto flush = [&] {
      line(current, font, size, height);
      current.clear();
      current_width = 0;
    };
    std::size_t start = 0;
    bool first_word = true;
    for (;;) {
      const std::size_t blank = text.find(U' ', start);
      const std::u32string_view word =
          std::u32string_view(text).substr(start, blank == std::u32string::npos ? std::u32string::npos : blank - start);
      const std::string encoded = encode(word, font);
      const double w = width_mm(encoded, font, size);
      // The blank counts only between words. With 150 mm used, a 1 mm blank and a 40 mm word reach
      // 191, past 188, so the line is flushed and the word starts the next one at 40 mm. Two
      // blanks in a row give an empty word, which keeps the extra blank.
      const double needed = (first_word ? 0 : space_width) + w;
      if (current_width + needed <= TEXT_WIDTH_MM) {
        if (!first_word) current += space;
        current += encoded;
        current_width += needed;
      } else {
        // Before the first word there is nothing to flush, and doing so would put an empty line
        // above an overlong word.
        if (!first_word) flush();
        if (w <= TEXT_WIDTH_MM) {
          current = encoded;
          current_width = w;
        } else {
          for (const char32_t c : word) {
            const std::string one = encode(std::u32string_view(&c, 1), font);
            const double cw = width_mm(one, font, size);
            // The test for an empty line gives each line at least one character, however wide.
            // What is left after the last break stays in `current`, and the next word may follow
            // on the same line.
            if (current_width + cw > TEXT_WIDTH_MM && !current.empty()) flush();
            current += one;
            current_width += cw;
          }
        }
      }
      first_word = false;
      if (blank == std::u32string::npos) break;
      start = blank + 1;
    }
    // Places the last line. Text that printable() reduced to nothing still takes up one empty
    // line.
    flush();
  }

  HPDF_Doc pdf_ = nullptr;
  std::pair<HPDF_STATUS, HPDF_STATUS> error_{0, 0};
  HPDF_Page page_ = nullptr;
  double y_ = MARGIN_MM;
  HPDF_Font regular_ = nullptr;
  HPDF_Font bold_ = nullptr;
  bool unicode_ = false;
  std::string font_label_;
  std::optional<std::string> bold_file_;
};

}  // namespace

void write_pdf(const fs::path& path, std::string_view content) { write_pdf(path, content, find_cyrillic_font()); }

void write_pdf(const fs::path& path, std::string_view content, const FontFiles& fonts) {
  // The constructor adds the first page, so even empty content gives a PDF with one blank page.
  PdfLayout layout(fonts);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = content.find('\n', start);
    const std::string line = trim(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // The blank after the marks is required, so "#tag" is a paragraph. The line is already
    // trimmed, so an indented heading counts, while marks with no text after them lose their blank
    // and print as a paragraph.
    if (line.rfind("### ", 0) == 0) layout.heading(code_points(line.substr(4)), 13, 8);
    else if (line.rfind("## ", 0) == 0) layout.heading(code_points(line.substr(3)), 15, 9);
    else if (line.rfind("# ", 0) == 0) layout.heading(code_points(line.substr(2)), 18, 10);
    else if (!line.empty()) layout.paragraph(code_points(line));
    else layout.gap(4);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Created only once the layout has succeeded. If saving or committing throws, its destructor
  // removes the temporary file.
  ReplacingFile file(path);
  layout.save(file.temp());
  file.commit();
}

}  // namespace korvex::docs
