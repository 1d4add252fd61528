/*
 * A state machine that takes one byte at a time. The state, the open field and the open record
 * live in the object, so a piece may end anywhere, even inside quotes or between CR and LF. Bytes
 * gather in the field, fields in the record, and completed records go to the caller's vector. Call
 * finish() after the last feed(), or a last record without a line end is lost.
 */
#include "skills/utils/csv_reader.h"

#include "common/text.h"

namespace korvex {

void CsvReader::add(char c) {
  // Checked before the append: a field of exactly 131072 bytes passes, the next byte throws.
  if (field_.size() >= MAX_FIELD_BYTES)
    throw std::runtime_error("CSV field larger than the field limit (" + std::to_string(MAX_FIELD_BYTES) + " bytes)");
  field_ += c;
}

void CsvReader::save_field() {
  if (record_.size() >= MAX_RECORD_FIELDS)
    throw std::runtime_error("CSV record with more fields than the limit (" + std::to_string(MAX_RECORD_FIELDS) + ")");
  // UTF-8 is checked only on the whole field, since a character's bytes may be split between two
  // pieces.
  record_.push_back(valid_utf8(field_) ? std::move(field_) : sanitize_utf8(field_));
  field_.clear();
}

void CsvReader::end_record(std::vector<CsvRecord>& out) {
  out.push_back(std::move(record_));
  record_.clear();
}

void CsvReader::feed(std::string_view bytes, std::vector<CsvRecord>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::after_cr:
        // CR LF is one line end.
        state_ = State::start_record;
        // The CR already ended the record, so its LF is swallowed; any other byte starts a new
        // record below.
        if (c == '\n') break;
        [[fallthrough]];
      case State::start_record:
        if (c == '\n' || c == '\r') {
          end_record(out);  // an empty line: an empty record
          state_ = c == '\r' ? State::after_cr : State::start_record;
          break;
        }
        state_ = State::start_field;
        [[fallthrough]];
      case State::start_field:
        if (c == '"') {
          state_ = State::in_quoted;
        } else if (c == ',') {
          // The state stays at the start of a field, so "a,,b" yields an empty middle field.
          save_field();
        } else if (c == '\n' || c == '\r') {
          save_field();
          end_record(out);
          state_ = c == '\r' ? State::after_cr : State::start_record;
        } else {
          add(c);
          state_ = State::in_field;
        }
        break;
      case State::in_field:
        if (c == ',') {
          save_field();
          state_ = State::start_field;
        } else if (c == '\n' || c == '\r') {
          save_field();
          end_record(out);
          state_ = c == '\r' ? State::after_cr : State::start_record;
        } else {
          add(c);
        }
        break;
      case State::in_quoted:
        if (c == '"') state_ = State::quote_in_quoted;
        else add(c);
        break;
      case State::quote_in_quoted:
        if (c == '"') {
          add('"');
          state_ = State::in_quoted;
        } else if (c == ',') {
          save_field();
          state_ = State::start_field;
        } else if (c == '\n' || c == '\r') {
          save_field();
          end_record(out);
          state_ = c == '\r' ? State::after_cr : State::start_record;
        } else {
          // Text after the closing quote: "ab"c reads as abc.
          add(c);
          state_ = State::in_field;
        }
        break;
    }
  }
}

void CsvReader::finish(std::vector<CsvRecord>& out) {
  if (state_ == State::start_record || state_ == State::after_cr) return;
  // Input ending in "a," is still at the start of a field here, which gives the record "a" and an
  // empty field.
  save_field();
  end_record(out);
  state_ = State::start_record;
}

std::vector<CsvRecord> parse_csv(std::string_view text) {
  std::vector<CsvRecord> records;
  CsvReader reader;
  reader.feed(text, records);
  reader.finish(records);
  return records;
}

}  // namespace korvex
