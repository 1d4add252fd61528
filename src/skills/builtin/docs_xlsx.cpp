// XLSX: our streaming reader of the OOXML parts, and libxlsxwriter for writing.
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <map>

#include <xlsxwriter.h>

#include "common/paths.h"
#include "common/text.h"
#include "skills/builtin/docs_formats.h"
#include "skills/builtin/docs_zip.h"
#include "skills/utils/csv_reader.h"

namespace korvex::docs {

namespace {

// Limits on what a workbook may make us inflate. Sheets and shared strings are streamed, so
// their limits only bound the time spent; styles and the workbook part are small in practice.
constexpr std::size_t WORKBOOK_CAP = 16u << 20;
constexpr std::size_t STYLES_CAP = 64u << 20;
constexpr std::size_t SHARED_STRINGS_CAP = 128u << 20;
// Each entry costs memory of its own, however short its text.
constexpr std::size_t MAX_SHARED_STRINGS = 1u << 22;
// The unsigned suffix matters: 2048 << 20 is 2^31, one more than a signed 32-bit int can hold.
constexpr std::size_t SHEET_CAP = 2048u << 20;
// A worksheet's bounds.
constexpr long long MAX_ROWS = 1048576;
// The last column, XFD, works out to this through parse_cell_ref: X is 24, then 24 * 26 + 6 = 630,
// then 630 * 26 + 4 = 16384.
constexpr long long MAX_COLUMNS = 16384;
// A dimension wider than this is more likely a stale record than the data's extent: the real
// extent is measured instead.
constexpr long long TRUSTED_DIMENSION_COLUMNS = 1024;

// Relationship types are long URIs whose beginning differs between the transitional and strict
// variants of OOXML, so callers compare the last step alone, with its slash.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A null `stop` means the caller has no way to cancel, and the work runs to its end.
bool stopped(Stop stop) { return stop && stop->load(); }

// Stored numbers and indices carry at most XML blanks around them.
std::string_view blank_trimmed(std::string_view s) {
  // The result is a view into `s`, so it must not outlive the text it was cut from. Text made of
  // blanks alone gives an empty view.
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// `part` stays empty when the workbook names a sheet without a matching relationship. Such a sheet
// keeps its name and place in the list, and the readers skip its content.
struct SheetRef {
  std::string name;
  std::string part;
};

struct Workbook {
  std::vector<SheetRef> sheets;
  bool date1904 = false;
  std::string shared_strings_part;
  std::string styles_part;
};

// Relationships are gathered before the workbook part is read, because its sheet elements carry
// just an id that has to be looked up in `targets`. Sheets keep the order of the workbook part,
// which is what makes "first sheet" meaningful in xlsx_stats.
Workbook load_workbook(const ZipPackage& zip) {
  Workbook wb;
  const std::string main = zip.main_part("xl/workbook.xml");
  if (!zip.has(main)) throw zip.invalid("no workbook part");
  std::map<std::string, std::string> targets;
  for (const auto& r : zip.relationships(main)) {
    if (ends_with(r.type, "/worksheet") || ends_with(r.type, "/chartsheet") || ends_with(r.type, "/dialogsheet") ||
        ends_with(r.type, "/xlMacrosheet"))
      targets[r.id] = r.target;
    else if (ends_with(r.type, "/sharedStrings"))
      wb.shared_strings_part = r.target;
    else if (ends_with(r.type, "/styles"))
      wb.styles_part = r.target;
  }
  zip.read_xml(main, WORKBOOK_CAP, [&](XmlStream& xml, XmlStream::Event event) {
    if (event != XmlStream::Event::start) return true;
    // Another kind of office document under this name.
    if (xml.depth() == 1 && xml.name() != "workbook") throw zip.invalid(main + " is not a workbook");
    if (xml.name() == "workbookPr") {
      const std::string_view v = xml.attribute("date1904").value_or("");
      // Both spellings of an XML boolean are accepted. The flag moves every date in the workbook
      // by about four years, since it selects the base day in date_text.
      wb.date1904 = v == "1" || v == "true";
    } else if (xml.name() == "sheet") {
      SheetRef s;
      s.name = std::string(xml.attribute("name").value_or(""));
      const auto it = targets.find(std::string(xml.attribute("id").value_or("")));
      if (it != targets.end()) s.part = it->second;
      wb.sheets.push_back(std::move(s));
    }
    return true;
  });
  return wb;
}

// Texts are kept up to `text_cap` bytes each: a cell longer than that already runs past what
// the reader keeps.
std::vector<std::string> load_shared_strings(const ZipPackage& zip, const Workbook& wb, std::size_t text_cap, Stop stop) {
  // The position in this vector is the index that cells of type "s" store, so each si element must
  // add exactly one entry, even when it has no text. A workbook without the part yields an empty
  // table.
  std::vector<std::string> out;
  if (wb.shared_strings_part.empty() || !zip.has(wb.shared_strings_part)) return out;
  bool in_si = false, in_t = false;
  int phonetic = 0;
  zip.read_xml(wb.shared_strings_part, SHARED_STRINGS_CAP, [&](XmlStream& xml, XmlStream::Event event) {
    if (event == XmlStream::Event::start) {
      if (xml.name() == "si") {
        in_si = true;
        if (out.size() >= MAX_SHARED_STRINGS)
          throw DocError("XLSX part " + wb.shared_strings_part + " holds too many strings (more than " +
                         std::to_string(MAX_SHARED_STRINGS) + ")");
        out.emplace_back();
        if (out.size() % 4096 == 0 && stopped(stop)) throw DocError("Cancelled");
      } else if (xml.name() == "rPh") {
        ++phonetic;  // reading aids for East Asian text, not part of the value
      } else if (xml.name() == "t") {
        // Rich text splits one string over several t elements. Each of them appends to the same
        // last entry, so the runs come out joined.
        in_t = in_si && phonetic == 0;
      }
    } else if (event == XmlStream::Event::end) {
      if (xml.name() == "si") in_si = false;
      else if (xml.name() == "rPh") --phonetic;
      else if (xml.name() == "t") in_t = false;
    } else if (event == XmlStream::Event::text && in_t && !out.empty()) {
      std::string& text = out.back();
      if (text.size() < text_cap) text.append(xml.text(), 0, text_cap - text.size());
    }
    return true;
  });
  return out;
}

// Decides from a number format code whether it displays a date or time. Literal text, escapes and
// bracketed parts are removed first, because their letters would mislead: `"days" 0` leaves " 0"
// and is a number, while `[$-409]d-mmm` leaves "d-mmm" and is a date.
bool is_date_code(std::string_view code) {
  std::string plain;
  bool elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown or padded as it is
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      // Brackets also hold colours and locales, so just those made up entirely of h, m and s count
      // as elapsed time: "[h]:mm" qualifies, "[Red]" does not.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) elapsed = true;
      i = close;
    } else if (c == ';') {
      break;  // the first section decides
    } else {
      plain += c;
    }
  }
  if (elapsed) return true;
  if (plain == "General" || plain == "general") return false;
  return plain.find_first_of("dDmMyYhHsS") != std::string::npos;
}

// Built-in formats usually have no format code in the styles part, so the id is all there is to
// judge by. load_date_styles asks here when the file defines no format of its own under that id.
bool is_builtin_date(long id) { return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58); }

// For each cell format index: whether it shows a date or time.
std::vector<bool> load_date_styles(const ZipPackage& zip, const Workbook& wb) {
  std::vector<bool> out;
  if (wb.styles_part.empty() || !zip.has(wb.styles_part)) return out;
  std::map<long, bool> custom;
  // A cell's style attribute indexes the xf records inside cellXfs. The same element name also
  // occurs under cellStyleXfs, and counting those would shift every index.
  int in_cell_xfs = 0;
  zip.read_xml(wb.styles_part, STYLES_CAP, [&](XmlStream& xml, XmlStream::Event event) {
    if (event == XmlStream::Event::start) {
      if (xml.name() == "numFmt") {
        const long id = std::atol(std::string(xml.attribute("numFmtId").value_or("0")).c_str());
        custom[id] = is_date_code(xml.attribute("formatCode").value_or(""));
      } else if (xml.name() == "cellXfs") {
        ++in_cell_xfs;
      } else if (xml.name() == "xf" && in_cell_xfs) {
        const long id = std::atol(std::string(xml.attribute("numFmtId").value_or("0")).c_str());
        const auto it = custom.find(id);
        // The file's own definition wins over the built-in meaning of an id. This relies on numFmt
        // records coming before cellXfs, which is the order the format's schema sets.
        out.push_back(it != custom.end() ? it->second : is_builtin_date(id));
      }
    } else if (event == XmlStream::Event::end && xml.name() == "cellXfs") {
      --in_cell_xfs;
    }
    return true;
  });
  return out;
}

// "AB12" -> column 28, row 12; zero where a part is missing or out of bounds.
void parse_cell_ref(std::string_view ref, long long& col, long long& row) {
  col = 0;
  row = 0;
  std::size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    // Letters are digits of a base 26 number without a zero: A is 1, and for "AB" the B gives 1 *
    // 26 + 2 = 28. Lower case counts the same.
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Holding the value at one past the limit keeps a long run of letters from overflowing, while
    // callers can still tell that it is out of bounds: dimension_columns ignores it and scan_sheet
    // reports damage. Rows are held the same way below.
    if (col > MAX_COLUMNS) col = MAX_COLUMNS + 1;
  }
  for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; ++i) {
    row = row * 10 + (ref[i] - '0');
    if (row > MAX_ROWS) row = MAX_ROWS + 1;
  }
}

// Returns -1 for empty text and for text with a character other than a digit, a sign included, so
// that callers can tell a bad number from a real zero.
long long parse_count(std::string_view s) {
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    v = std::min(v * 10 + (c - '0'), MAX_ROWS + 1);
  }
  return s.empty() ? -1 : v;
}

// `col` counts from 1, as in cell references; row_text subtracts one to get its vector index.
struct Cell {
  long long col;
  std::string text;
};

// What a sheet scan needs to turn stored values into text; without it only the positions of
// cells with values are reported.
struct ValueContext {
  const std::vector<std::string>* shared;
  const std::vector<bool>* date_styles;
  bool date1904;
  std::size_t text_cap;  // bytes kept of a cell's text, and of a row's
};

// The last column of the sheet's recorded dimension ("A1:C10" -> 3), read from the part's
// start; nothing when it has none.
std::optional<long long> dimension_columns(const ZipPackage& zip, const std::string& part) {
  std::optional<long long> out;
  zip.read_xml(part, SHEET_CAP, [&](XmlStream& xml, XmlStream::Event event) {
    if (event != XmlStream::Event::start) return true;
    if (xml.name() == "dimension") {
      const std::string_view ref = xml.attribute("ref").value_or("");
      const std::size_t colon = ref.find(':');
      long long col, row;
      // A reference without a colon describes a single cell, so "C10" alone also gives 3.
      parse_cell_ref(colon == std::string_view::npos ? ref : ref.substr(colon + 1), col, row);
      if (col >= 1 && col <= MAX_COLUMNS) out = col;
      return false;
    }
    // The dimension comes before the cell data, so reaching sheetData means there is none, and
    // reading on would stream the whole sheet for nothing.
    return xml.name() != "sheetData";
  });
  return out;
}

// Streams a sheet's rows in order; `on_row` gets each row that holds at least one value, with
// its cells in column order, and returns false to stop.
template <typename OnRow>
void scan_sheet(const ZipPackage& zip, const std::string& part, const ValueContext* values, Stop stop, OnRow on_row) {
  long long row = 0, col = 0;
  std::vector<Cell> cells;
  bool in_cell = false, in_v = false, in_is = false, in_t = false, has_value = false, v_seen = false;
  int phonetic = 0;
  std::string type, v_text, is_text;
  long style = -1;
  long long rows_seen = 0;
  std::size_t row_bytes = 0;
  // In positions-only mode the cap is zero, so no text is stored at all, while the flags still
  // record that a value was present.
  const std::size_t cap = values ? values->text_cap : 0;
  auto add_capped = [cap](std::string& to, const std::string& piece) {
    if (to.size() < cap) to.append(piece, 0, cap - to.size());
  };
  zip.read_xml(part, SHEET_CAP, [&](XmlStream& xml, XmlStream::Event event) -> bool {
    const std::string_view name = xml.name();
    if (event == XmlStream::Event::start) {
      if (name == "row") {
        const long long r = parse_count(xml.attribute("r").value_or(""));
        // The row number is optional in the file. A row without a usable one follows its
        // predecessor: after row 5 it becomes row 6.
        row = r > 0 ? r : row + 1;
        if (row > MAX_ROWS) throw zip.damaged(part + ": row number beyond the sheet's bounds");
        col = 0;
        cells.clear();
        row_bytes = 0;
        // Rows are counted as they appear, also those without values, so a long stretch of empty
        // rows can still be cancelled.
        if (++rows_seen % 1024 == 0 && stopped(stop)) throw DocError("Cancelled");
      } else if (name == "c") {
        long long c = 0, r = 0;
        const auto ref = xml.attribute("r");
        if (ref) parse_cell_ref(*ref, c, r);
        // A cell without a reference takes the column after the previous cell, or column 1 at the
        // start of a row. The row part of the reference is not used; the enclosing row element
        // decides.
        col = c > 0 ? c : col + 1;
        if (col > MAX_COLUMNS) throw zip.damaged(part + ": column beyond the sheet's bounds");
        type = std::string(xml.attribute("t").value_or(""));
        const auto s = xml.attribute("s");
        style = s ? std::atol(std::string(*s).c_str()) : -1;
        in_cell = true;
        has_value = false;
        v_seen = false;
        v_text.clear();
        is_text.clear();
      } else if (in_cell && name == "v") {
        in_v = true;
      } else if (in_cell && name == "is") {
        in_is = true;
        // An inline string element counts as a value by itself, even when its text turns out
        // empty.
        has_value = true;
      } else if (in_is && name == "rPh") {
        ++phonetic;
      } else if (in_is && name == "t") {
        in_t = phonetic == 0;
      }
    } else if (event == XmlStream::Event::text) {
      if (in_v) {
        // Text may arrive in several pieces, so it is appended and interpreted once the cell ends.
        add_capped(v_text, xml.text());
        has_value = true;
        v_seen = v_seen || !xml.text().empty();
      } else if (in_t) {
        add_capped(is_text, xml.text());
      }
    } else if (event == XmlStream::Event::end) {
      if (name == "v") {
        in_v = false;
      } else if (name == "t") {
        in_t = false;
      } else if (name == "rPh") {
        --phonetic;
      } else if (name == "is") {
        in_is = false;
      } else if (name == "c" && in_cell) {
        in_cell = false;
        // A cell without a type is a number, and an empty v holds none, so such a cell is treated
        // as blank. Formatted cells without any value drop out here too, which keeps styling alone
        // from widening the sheet.
        if (has_value && !(type.empty() && !v_seen)) {
          Cell cell{col, {}};
          if (values) {
            if (type == "s") {
              // An index that is empty or not a number comes back as -1 and is reported as damage
              // instead of being shown as an empty cell.
              const long long index = parse_count(blank_trimmed(v_text));
              if (index < 0 || static_cast<std::size_t>(index) >= values->shared->size())
                throw zip.damaged(part + ": shared string " + std::string(blank_trimmed(v_text)).substr(0, 40) +
                                  " does not exist");
              cell.text = (*values->shared)[static_cast<std::size_t>(index)];
            } else if (type == "inlineStr") {
              cell.text = is_text;
            } else {
              // The style index comes from the file and may point past the table, or there may be
              // no styles part. In both cases the value is shown as a plain number.
              const bool date = style >= 0 && static_cast<std::size_t>(style) < values->date_styles->size() &&
                                (*values->date_styles)[static_cast<std::size_t>(style)];
              cell.text = xlsx_value_text(type, v_text, date, values->date1904);
            }
          }
          if (!values) {
            // Positions only: the row's last column is all that is asked.
            if (cells.empty()) cells.push_back(std::move(cell));
            else cells.back().col = std::max(cells.back().col, col);
          } else if (row_bytes <= cap) {
            // Cells past the limit of a row are not kept, whatever they hold.
            row_bytes += cell.text.size() + 1;
            cells.push_back(std::move(cell));
          }
        }
      } else if (name == "row") {
        if (!cells.empty()) {
          // Files may list cells out of order. After sorting, the last cell is the rightmost,
          // which callers rely on, and a stable sort leaves the later of two cells with the same
          // column behind, so row_text shows that one.
          std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.col < b.col; });
          if (!on_row(row, cells)) return false;
        }
      } else if (name == "sheetData") {
        return false;
      }
    }
    return true;
  });
}

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. Day 0 has day of era 135080,
  // which gives (135080 - 92 + 3 - 0) / 365 = 369 and leads back to 1970-01-01.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string number_text(double v) {
  // Negative zero compares equal to zero as well, so it does not come out as "-0".
  if (v == 0) return "0";
  // Whole numbers are printed in full because the shortest form chosen by to_chars may be an
  // exponent: 100000 would become "1e+05". From 1e16 on that form is accepted.
  if (v == std::floor(v) && std::fabs(v) < 1e16) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", v);
    return buffer;
  }
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 0.1 stays "0.1".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

// Splits a serial into whole days and a fraction of a day. With the 1900 system, 45000.75 is day
// 45000 plus 0.75 * 86400 = 64800 seconds, which gives "2023-03-15 18:00:00". Nothing is returned
// for values outside the calendar, and xlsx_value_text then shows the plain number.
std::optional<std::string> date_text(double serial, bool date1904) {
  // Excel's calendar ends with the year 9999.
  if (!(serial >= 0) || serial >= 2958466) return std::nullopt;
  long long whole = static_cast<long long>(std::floor(serial));
  long long seconds = std::llround((serial - static_cast<double>(whole)) * 86400.0);
  // Rounding can reach a full day: 1.999999999 gives 86400 seconds, which must carry over to day 2
  // or the time would read 24:00:00.
  if (seconds >= 86400) {
    ++whole;
    seconds -= 86400;
  }
  char buffer[96];
  // In the 1900 system a serial below 1 is a time of day with no date, so 0.5 reads "12:00:00". In
  // the 1904 system day 0 is a real date, and 0.5 reads "1904-01-01 12:00:00".
  const bool time_only = !date1904 && whole == 0;
  if (time_only) {
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return std::string(buffer);
  }
  // The 1900 system counts a 29 February 1900 that never was: serials before it start a day later.
  long long base;
  if (date1904) base = days_from_civil(1904, 1, 1);
  else if (whole < 60) base = days_from_civil(1899, 12, 31);
  else base = days_from_civil(1899, 12, 30);
  long long y;
  unsigned m, d;
  civil_from_days(base + whole, y, m, d);
  if (seconds == 0) {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", y, m, d);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
  }
  return std::string(buffer);
}

// A row's cells over the range's columns, empty cells as empty texts, joined by ",".
std::string row_text(const std::vector<Cell>& cells, long long columns) {
  // The recorded dimension may be narrower than the data, so a row reaching further widens its own
  // line instead of indexing past the vector. With four columns and texts "a" and "c" in columns 1
  // and 3 the line is "a,,c,".
  const long long width = std::max(columns, cells.empty() ? 0LL : cells.back().col);
  std::vector<const std::string*> fields(static_cast<std::size_t>(std::max(width, 1LL)), nullptr);
  for (const Cell& cell : cells) fields[static_cast<std::size_t>(cell.col - 1)] = &cell.text;
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    if (fields[i]) line += *fields[i];
  }
  return line;
}

}  // namespace

// Turns one stored value into the text shown. Types other than boolean and number, such as formula
// strings and errors, pass through unchanged, and so does a number that cannot be parsed
// completely, so odd content stays visible instead of turning into zero.
std::string xlsx_value_text(std::string_view type, std::string_view raw, bool date_style, bool date1904) {
  if (type == "b") {
    if (raw == "1" || raw == "true") return "TRUE";
    if (raw == "0" || raw == "false") return "FALSE";
    return std::string(raw);
  }
  if (!type.empty() && type != "n") return std::string(raw);
  const std::string_view t = blank_trimmed(raw);
  double v = 0;
  const char* begin = t.data();
  // from_chars does not accept a leading plus sign, so it is stepped over.
  if (!t.empty() && t[0] == '+') ++begin;
  const auto parsed = std::from_chars(begin, t.data() + t.size(), v);
  // The end pointer must match too, or "12abc" would pass as 12. from_chars also reads "inf" and
  // "nan", hence the check for a finite value.
  if (t.empty() || parsed.ec != std::errc() || parsed.ptr != t.data() + t.size() || !std::isfinite(v))
    return std::string(raw);
  if (date_style) {
    if (auto d = date_text(v, date1904)) return *d;
  }
  return number_text(v);
}

// Each sheet is read in up to three passes: its recorded dimension, a scan for the real width when
// that record is absent or too wide, and the scan that produces text. An unknown sheet name is
// answered with a text listing the available ones, not with an exception.
std::string read_xlsx_text(const fs::path& path, const std::string& shown, const std::optional<std::string>& sheet,
                           std::size_t limit, Stop stop) {
  const ZipPackage zip(path, shown, "XLSX");
  const Workbook wb = load_workbook(zip);
  std::vector<const SheetRef*> chosen;
  if (sheet) {
    for (const SheetRef& s : wb.sheets) {
      if (s.name == *sheet) {
        chosen.push_back(&s);
        break;
      }
    }
    if (chosen.empty()) {
      std::string names;
      for (const SheetRef& s : wb.sheets) names += (names.empty() ? "" : ", ") + s.name;
      return "Sheet '" + *sheet + "' not found. Available: " + names;
    }
  } else {
    for (const SheetRef& s : wb.sheets) chosen.push_back(&s);
  }
  // Past the limit a text changes nothing kept; room for the limit in four-byte characters.
  const std::size_t text_cap = limit > (SIZE_MAX - 8) / 4 ? SIZE_MAX : 4 * (limit + 2);
  const std::vector<std::string> shared = load_shared_strings(zip, wb, text_cap, stop);
  const std::vector<bool> date_styles = load_date_styles(zip, wb);
  const ValueContext values{&shared, &date_styles, wb.date1904, text_cap};

  std::string out;
  std::size_t chars = 0;
  // Limits are in characters while `out` grows in bytes, so everything goes through here to keep
  // the count in step with the text.
  auto add = [&](const std::string& piece) {
    out += piece;
    chars += char_count(piece);
  };
  for (const SheetRef* s : chosen) {
    if (chars > limit) break;
    if (s->part.empty() || !zip.has(s->part)) continue;
    std::optional<long long> columns = dimension_columns(zip, s->part);
    if (!columns || *columns > TRUSTED_DIMENSION_COLUMNS) {
      long long widest = 0;
      scan_sheet(zip, s->part, nullptr, stop, [&](long long, const std::vector<Cell>& cells) {
        widest = std::max(widest, cells.back().col);
        return true;
      });
      columns = widest;
    }
    long long written = 0;  // the last row of this sheet written so far
    const std::string blank = row_text({}, *columns);
    const std::size_t blank_chars = blank.size();  // commas only
    scan_sheet(zip, s->part, &values, stop, [&](long long row, const std::vector<Cell>& cells) {
      std::string piece;
      bool first_line = written == 0;
      // The separator and heading wait for the first row with values, so a sheet without any
      // leaves no trace in the output.
      if (first_line) {
        if (!out.empty()) piece += "\n\n";
        if (chosen.size() > 1) piece += "[Sheet: " + s->name + "]\n";
      }
      auto line = [&](const std::string& text) {
        if (!first_line) piece += '\n';
        first_line = false;
        piece += text;
      };
      // Rows without values between the written ones are empty rows of the range.
      std::size_t piece_chars = char_count(piece);
      for (long long r = written + 1; r < row; ++r) {
        line(blank);
        piece_chars += blank_chars + 1;
        // Row numbers come from the file, and a lone value in row 1048576 would otherwise produce
        // over a million blank lines. The loop ends as soon as the limit is passed.
        if (chars + piece_chars > limit) break;
      }
      line(row_text(cells, *columns));
      written = row;
      add(piece);
      return chars <= limit;
    });
  }
  if (out.empty()) return "(empty spreadsheet)";
  return out;
}

// The row figure is the highest row number holding a value, not a count of filled rows: a sheet
// with a single value in row 10 reports 10. Shared strings and styles are not loaded, since
// positions are enough.
XlsxStats xlsx_stats(const fs::path& path, const std::string& shown, Stop stop) {
  const ZipPackage zip(path, shown, "XLSX");
  const Workbook wb = load_workbook(zip);
  XlsxStats stats;
  for (const SheetRef& s : wb.sheets) stats.sheets.push_back(s.name);
  if (!wb.sheets.empty()) {
    long long rows = 0;
    const SheetRef& first = wb.sheets.front();
    if (!first.part.empty() && zip.has(first.part)) {
      scan_sheet(zip, first.part, nullptr, stop, [&](long long row, const std::vector<Cell>&) {
        rows = std::max(rows, row);
        return true;
      });
    }
    stats.first_sheet_rows = rows;
  }
  return stats;
}

void write_xlsx(const fs::path& path, std::string_view csv_content) {
  const std::vector<CsvRecord> records = parse_csv(csv_content);
  // Checked before any file is created, so an oversized input leaves the target untouched.
  if (records.size() > static_cast<std::size_t>(MAX_ROWS))
    throw DocError("Too many rows for one worksheet: " + std::to_string(records.size()) + " (the limit is " +
                   std::to_string(MAX_ROWS) + ")");
  ReplacingFile file(path);
  const std::string temp = path_text(file.temp());
  lxw_workbook* workbook = workbook_new(temp.c_str());
  if (!workbook) throw DocError("Cannot create the XLSX workbook: " + path_text(path));
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (records[r].size() > static_cast<std::size_t>(MAX_COLUMNS)) {
      // Closing is also what frees the workbook in libxlsxwriter, so each error path closes before
      // it throws. The target is not affected, because commit is not reached.
      workbook_close(workbook);
      throw DocError("Too many columns in row " + std::to_string(r + 1) + ": " + std::to_string(records[r].size()) +
                     " (the limit is " + std::to_string(MAX_COLUMNS) + ")");
    }
    for (std::size_t c = 0; c < records[r].size(); ++c) {
      const std::string value = trim(records[r][c]);
      // Cells that are empty or hold blanks alone are not written, which keeps the sheet sparse.
      if (value.empty()) continue;
      // Values are written as strings, whatever they look like, so "007" keeps its zeros and "=A1"
      // does not become a formula. Library rows and columns count from 0, those in the messages
      // from 1.
      const lxw_error err = worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                                                   value.c_str(), nullptr);
      if (err != LXW_NO_ERROR) {
        workbook_close(workbook);
        throw DocError("Cannot write row " + std::to_string(r + 1) + ", column " + std::to_string(c + 1) + ": " +
                       lxw_strerror(err));
      }
    }
  }
  // The library assembles and saves the file at this call, so failures such as a full disk surface
  // here. The commit must come after it, or an incomplete file could replace the target.
  const lxw_error err = workbook_close(workbook);
  if (err != LXW_NO_ERROR) throw DocError(std::string("Cannot save the XLSX workbook: ") + lxw_strerror(err));
  file.commit();
}

}  // namespace korvex::docs
