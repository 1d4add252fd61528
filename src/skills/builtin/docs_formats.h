#pragma once
// The document formats behind local_pc's read_doc, create_doc, convert and info: PDF
// (poppler reads, libharu writes), DOCX (our OOXML reader on libzip, pugixml writes), XLSX
// (our OOXML reader, libxlsxwriter writes), CSV and plain text.
//
// Everything here runs on a worker thread and may take long on large files, so the readers
// take a character budget: once the text is certain to be longer than `limit` characters they
// may stop, giving a prefix of the full text that still runs past the limit. Any failure is a
// DocError (or another std::exception) whose message is fit for the model.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "skills/utils/font_search.h"

namespace korvex::docs {

namespace fs = std::filesystem;

struct DocError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Set when the call is abandoned; long reads stop at the next page, row or paragraph.
using Stop = const std::atomic<bool>*;

// ---- plain files ----

// Opens a file for reading after checking that it is a regular file, so that a FIFO or a
// device never blocks the reader. Gives the descriptor; throws DocError naming `shown`.
int open_regular(const fs::path& path, const std::string& shown);

// Up to `max_bytes` of the file's start; `more` tells whether the file goes on.
std::string read_prefix(const fs::path& path, const std::string& shown, std::size_t max_bytes, bool* more);
// The whole file, or nothing when it is longer than `max_bytes`.
std::optional<std::string> read_whole_file(const fs::path& path, const std::string& shown, std::size_t max_bytes);

// Words (runs of non-blank characters) of a text given in pieces.
class WordCounter {
 public:
  void feed(std::string_view utf8);
  void boundary() { in_word_ = false; }
  long long count() const { return count_; }

 private:
  bool in_word_ = false;
  long long count_ = 0;
  std::string carry_;  // an incomplete UTF-8 sequence at the end of the last piece
};

struct TextCounts {
  long long words = 0;
  long long line_feeds = 0;  // after reading CR LF and lone CR as LF
  long long lines = 0;       // text lines: a last line without its end counts too
};
TextCounts count_text_file(const fs::path& path, const std::string& shown, Stop stop);

// ---- CSV ----

// Records with their fields joined by "," (no quoting), records joined by "\n"; "(empty CSV)"
// when there are none.
std::string read_csv_text(const fs::path& path, const std::string& shown, std::size_t limit, Stop stop);

// ---- PDF ----

// Page indices (0-based) for a range text such as "2-4,1" over a document of `page_count`
// pages: ranges ascend and are clipped to the document, single pages outside it are left out,
// pages come in the order written with repeats kept. A part that is not a whole number (an
// empty part included) throws DocError, and so does a range text that lists more than
// MAX_LISTED_PAGES pages in all (a short text of repeated ranges would otherwise ask for
// gigabytes of page numbers and hours of reading).
inline constexpr long long MAX_LISTED_PAGES = 100000;
std::vector<int> parse_page_range(std::string_view pages, int page_count);

std::string read_pdf_text(const fs::path& path, const std::string& shown, const std::optional<std::string>& pages,
                          std::size_t limit, Stop stop);
int pdf_page_count(const fs::path& path, const std::string& shown);

// Markdown-like text to an A4 PDF: "# ", "## ", "### " headings, paragraphs wrapped to the
// width, blank lines as gaps. Embeds DejaVu Sans when installed, else uses Helvetica, which
// refuses characters it cannot print.
void write_pdf(const fs::path& path, std::string_view content);
// The same with the fonts given rather than searched for (none: Helvetica).
void write_pdf(const fs::path& path, std::string_view content, const FontFiles& fonts);

// ---- DOCX ----

std::string read_docx_text(const fs::path& path, const std::string& shown, std::size_t limit, Stop stop);
struct DocxStats {
  long long paragraphs = 0;
  long long tables = 0;
  long long words = 0;
};
DocxStats docx_stats(const fs::path& path, const std::string& shown, Stop stop);
// Headings use the built-in "Heading 1" to "Heading 3" styles.
void write_docx(const fs::path& path, std::string_view content);

// ---- XLSX ----

// A cell's value as a person reads it: numbers in their shortest form (3, 3.5, 1e-07), dates
// and times in ISO form when the cell's style is a date format, booleans TRUE and FALSE,
// error values and strings as they are. `type` is the cell's "t" attribute ("" for a
// number), `raw` its stored value.
std::string xlsx_value_text(std::string_view type, std::string_view raw, bool date_style, bool date1904);

std::string read_xlsx_text(const fs::path& path, const std::string& shown, const std::optional<std::string>& sheet,
                           std::size_t limit, Stop stop);
struct XlsxStats {
  std::vector<std::string> sheets;
  std::optional<long long> first_sheet_rows;
};
XlsxStats xlsx_stats(const fs::path& path, const std::string& shown, Stop stop);
// Every CSV field, trimmed, as a text cell of the first sheet.
void write_xlsx(const fs::path& path, std::string_view csv_content);

// ---- writing ----

// Writes through a temporary file beside `path`, renamed over it at the end, so that a failed
// write never leaves a half-written document in place of an existing one.
class ReplacingFile {
 public:
  explicit ReplacingFile(const fs::path& target);
  ~ReplacingFile();  // removes the temporary file unless committed
  const fs::path& temp() const { return temp_; }
  void commit();

 private:
  fs::path target_;
  fs::path temp_;
  bool committed_ = false;
};

}  // namespace korvex::docs
