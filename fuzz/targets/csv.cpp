// The CSV reader: the pieces the bytes arrive in change nothing, every field is valid UTF-8,
// and the records written back with every field quoted read back as the same records.
#include <stdexcept>

#include "common/text.h"
#include "fuzz_support.h"
#include "skills/utils/csv_reader.h"

namespace {

std::string quoted(const std::vector<korvex::CsvRecord>& records) {
  std::string out;
  for (const auto& record : records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i) out += ',';
      out += '"';
      for (const char c : record[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  std::vector<korvex::CsvRecord> whole;
  try {
    whole = korvex::parse_csv(input);
  } catch (const std::runtime_error&) {
    return 0;  // a field over the limit: refused, as it should be
  }
  std::vector<korvex::CsvRecord> split;
  korvex::CsvReader reader;
  for (const auto piece : fuzz::pieces(input, data[0])) reader.feed(piece, split);
  reader.finish(split);
  FUZZ_CHECK(split == whole);

  for (const auto& record : whole)
    for (const auto& field : record) FUZZ_CHECK(korvex::valid_utf8(field));
  FUZZ_CHECK(korvex::parse_csv(quoted(whole)) == whole);
  return 0;
}
