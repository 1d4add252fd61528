#pragma once
// A forward-only XML reader for large machine-written parts (spreadsheet sheets, shared
// strings, word-processing bodies). It holds one tag or one text run at a time, so memory
// stays flat however large the part is, and a reader can stop as soon as it has what it
// needs. It knows the five predefined entities and character references; a document type
// declaration is skipped, never expanded. Names are given without their namespace prefix.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

struct XmlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class XmlStream {
 public:
  // Fills the buffer with up to `size` bytes; gives the number read, 0 at the end.
  // May throw to stop the read.
  using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

  enum class Event { start, end, text, done };

  // Limits that keep hostile input bounded: one tag (with its attributes), one text run
  // (longer runs are cut, not failed), and nesting depth.
  static constexpr std::size_t MAX_TAG_BYTES = 1 << 20;
  static constexpr std::size_t MAX_TEXT_BYTES = 1 << 20;
  static constexpr std::size_t MAX_DEPTH = 512;

  explicit XmlStream(Source source);

  // The next event. A self-closing tag gives start then end. Throws XmlError on input that
  // is not XML, is nested too deep or ends inside markup.
  Event next();

  // The element of the last start or end event, without its prefix.
  std::string_view name() const { return name_; }
  // An attribute of the last start event by its name without prefix.
  std::optional<std::string_view> attribute(std::string_view local_name) const;
  // The text of the last text event, entities decoded.
  const std::string& text() const { return text_; }
  // Elements open at this point (the element of a start event counts).
  std::size_t depth() const { return stack_.size(); }

 private:
  bool fill();                           // reads more; false at the end of input
  bool ensure(std::size_t n);            // at least n unread bytes, unless the input ends
  std::size_t find(std::string_view s);  // offset of s from pos_, reading on; npos at the end
  void skip_past(std::string_view terminator, const char* what);
  void skip_doctype();
  void parse_tag(std::size_t end);
  void append_decoded(std::string& out, std::string_view raw, std::size_t limit);

  Source source_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;

  std::string name_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::size_t attribute_count_ = 0;  // attributes_ in use for the last tag
  std::string text_;
  std::vector<std::string> stack_;
  bool pending_end_ = false;
};

}  // namespace korvex
