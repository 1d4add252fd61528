#pragma once
// A CSV reader after RFC 4180 as spreadsheets write it: comma separator, fields in double
// quotes may hold commas, doubled quotes and line breaks; records end at LF, CR LF or CR.
// Lenient like the common readers: a quote inside an unquoted field is an ordinary character,
// text after a closing quote joins the field, an unclosed quote runs to the end of the input,
// and an empty line is an empty record.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

using CsvRecord = std::vector<std::string>;

// Fed in pieces of any size, so that a large file can be read only as far as it is needed.
// Fields come out as UTF-8, undecodable bytes replaced by U+FFFD.
class CsvReader {
 public:
  // A field longer than this fails the read rather than growing without bound.
  static constexpr std::size_t MAX_FIELD_BYTES = 131072;
  // And so does a record of more fields than a worksheet has columns: a line of commas alone
  // would otherwise cost dozens of bytes of memory per byte read.
  static constexpr std::size_t MAX_RECORD_FIELDS = 16384;

  // Appends the records completed by these bytes. Throws std::runtime_error on a field or a
  // record past its limit.
  void feed(std::string_view bytes, std::vector<CsvRecord>& out);
  // The end of the input: completes the last record when one is open.
  void finish(std::vector<CsvRecord>& out);

 private:
  enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted, after_cr };
  void save_field();
  void end_record(std::vector<CsvRecord>& out);
  void add(char c);

  State state_ = State::start_record;
  std::string field_;
  CsvRecord record_;
};

// The whole text at once.
std::vector<CsvRecord> parse_csv(std::string_view text);

}  // namespace korvex
