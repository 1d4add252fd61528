/*
 * A pull parser: next() returns one start, end or text event at a time from a buffer that slides
 * over the source. fill() drops the bytes before pos_ and appends a chunk, so positions that must
 * survive a refill are counted from pos_, and views into the buffer do not survive it. The stack
 * of open element names checks nesting and tells whether text lies inside an element. Name, text
 * and attributes sit in members that later calls overwrite, so a caller must use or copy them
 * first.
 */
#include "skills/utils/xml_stream.h"

#include <cstring>

#include "common/text.h"

namespace korvex {

namespace {

constexpr std::size_t CHUNK = 1 << 16;
constexpr std::size_t npos = std::string::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Prefixes are cut off, not resolved to namespaces: "w:p" and "p" both give "p".
std::string_view local_part(std::string_view qname) {
  const std::size_t colon = qname.rfind(':');
  return colon == npos ? qname : qname.substr(colon + 1);
}

// The entity at the start of `s` (which begins with '&'): appends its text and gives its
// length, or 0 when it is not one we know (then the '&' stays as written).
std::size_t decode_entity(std::string_view s, std::string& out) {
  // The ';' must come within 12 bytes, so a bare '&' does not search a long text. The longest
  // plain form, "&#x10FFFF;", takes 10.
  const std::size_t semi = s.substr(0, 12).find(';');
  if (semi == npos) return 0;
  const std::string_view body = s.substr(1, semi - 1);
  if (body == "lt") out += '<';
  else if (body == "gt") out += '>';
  else if (body == "amp") out += '&';
  else if (body == "quot") out += '"';
  else if (body == "apos") out += '\'';
  else if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    unsigned long cp = 0;
    for (const char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range without overflowing
    }
    append_utf8(out, cp == 0 ? 0xFFFD : static_cast<char32_t>(cp));  // no NUL in XML text
  } else {
    return 0;
  }
  return semi + 1;
}

// Text and attribute values leave the reader as UTF-8 whatever the part held (bytes of another
// encoding, a run cut at its limit): undecodable bytes become U+FFFD.
void make_valid_utf8(std::string& s) {
  if (!valid_utf8(s)) s = sanitize_utf8(s);
}

}  // namespace

XmlStream::XmlStream(Source source) : source_(std::move(source)) {
  if (ensure(3) && buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
  if (buffer_.size() - pos_ >= 2) {
    const auto b0 = static_cast<unsigned char>(buffer_[pos_]);
    const auto b1 = static_cast<unsigned char>(buffer_[pos_ + 1]);
    // The zero tests catch UTF-16 without a byte order mark, where '<' is stored as 3C 00 or 00
    // 3C.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || b0 == 0 || b1 == 0)
      throw XmlError("UTF-16 XML is not supported");
  }
}

bool XmlStream::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    // This moves the unread bytes to the front, so an absolute index taken before the call is
    // stale after it.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + CHUNK);
  const std::size_t got = source_(buffer_.data() + old, CHUNK);
  buffer_.resize(old + got);
  // Zero bytes from the source mean its end; it is not asked again.
  if (got == 0) eof_ = true;
  return got > 0;
}

bool XmlStream::ensure(std::size_t n) {
  // On false the bytes that did arrive stay in the buffer, so a caller may still read the shorter
  // rest.
  while (buffer_.size() - pos_ < n) {
    if (!fill()) return false;
  }
  return true;
}

// Gives the offset from pos_, not from the start of the buffer, or npos when the input ends first.
std::size_t XmlStream::find(std::string_view s) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = buffer_.find(s, pos_ + from);
    if (at != npos) return at - pos_;
    const std::size_t have = buffer_.size() - pos_;
    if (have > MAX_TAG_BYTES) throw XmlError("XML markup too long");
    // Resumes just far enough back to catch a match split between chunks: with 100 bytes searched
    // for "-->", the search goes on at 98.
    from = have >= s.size() ? have - s.size() + 1 : 0;
    if (!fill()) return npos;
  }
}

void XmlStream::skip_past(std::string_view terminator, const char* what) {
  const std::size_t at = find(terminator);
  if (at == npos) throw XmlError(std::string("XML ends inside ") + what);
  pos_ += at + terminator.size();
}

void XmlStream::skip_doctype() {
  // "<!DOCTYPE name [ internal subset ]>": brackets and quotes may hold '>'.
  std::size_t i = 2;
  int brackets = 0;
  char quote = 0;
  for (;;) {
    if (i > MAX_TAG_BYTES) throw XmlError("XML markup too long");
    // As i counts from pos_, it names the same byte after fill() has moved the buffer.
    if (pos_ + i >= buffer_.size()) {
      if (!fill()) throw XmlError("XML ends inside a document type declaration");
      continue;
    }
    const char c = buffer_[pos_ + i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      pos_ += i + 1;
      return;
    }
    ++i;
  }
}

void XmlStream::append_decoded(std::string& out, std::string_view raw, std::size_t limit) {
  // Text past the limit is dropped without an error. An unknown entity appends nothing, so its '&'
  // is copied below like any other character.
  for (std::size_t i = 0; i < raw.size() && out.size() < limit;) {
    const char c = raw[i];
    if (c == '&') {
      const std::size_t used = decode_entity(raw.substr(i), out);
      if (used) {
        i += used;
        continue;
      }
    } else if (c == '\r') {
      // XML reads CR LF and a lone CR as LF.
      out += '\n';
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    out += c;
    ++i;
  }
}

// The first match in written order wins, so "id" also finds "r:id". The view holds until the next
// tag is parsed.
std::optional<std::string_view> XmlStream::attribute(std::string_view local_name) const {
  // Bounded by the count, because entries beyond it are left over from earlier tags.
  for (std::size_t i = 0; i < attribute_count_; ++i) {
    if (local_part(attributes_[i].first) == local_name) return std::string_view(attributes_[i].second);
  }
  return std::nullopt;
}

// `end` is the offset of '>' from pos_. Nothing here refills the buffer, so the views into it stay
// valid; the caller moves pos_ afterwards.
void XmlStream::parse_tag(std::size_t end) {
  // The tag's text without '<' and '>'.
  const std::string_view tag(buffer_.data() + pos_ + 1, end - 1);
  attribute_count_ = 0;
  if (!tag.empty() && tag[0] == '/') {
    std::size_t e = tag.size();
    while (e > 1 && is_blank(tag[e - 1])) --e;
    const std::string_view qname = tag.substr(1, e - 1);
    // Compared with the prefix included, unlike the name handed out.
    if (stack_.empty() || stack_.back() != qname)
      throw XmlError("XML end tag </" + std::string(qname.substr(0, 100)) + "> does not match its start tag");
    name_.assign(local_part(qname));
    stack_.pop_back();
    return;
  }
  std::size_t i = 0;
  while (i < tag.size() && !is_blank(tag[i]) && tag[i] != '/') ++i;
  const std::string_view qname = tag.substr(0, i);
  if (qname.empty()) throw XmlError("XML tag without a name");
  bool self_closing = false;
  while (i < tag.size()) {
    const char c = tag[i];
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (c == '/') {
      self_closing = true;
      ++i;
      continue;
    }
    std::size_t key_end = i;
    while (key_end < tag.size() && tag[key_end] != '=' && !is_blank(tag[key_end])) ++key_end;
    const std::string_view key = tag.substr(i, key_end - i);
    std::size_t j = key_end;
    while (j < tag.size() && is_blank(tag[j])) ++j;
    if (j >= tag.size() || tag[j] != '=') throw XmlError("XML attribute without a value");
    ++j;
    while (j < tag.size() && is_blank(tag[j])) ++j;
    if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) throw XmlError("XML attribute value without quotes");
    const char quote = tag[j];
    const std::size_t close = tag.find(quote, j + 1);
    if (close == npos) throw XmlError("XML attribute value without its closing quote");
    // Attribute strings are reused from tag to tag: most fit their old room.
    if (attribute_count_ == attributes_.size()) attributes_.emplace_back();
    auto& [stored_key, stored_value] = attributes_[attribute_count_++];
    stored_key.assign(key);
    stored_value.clear();
    append_decoded(stored_value, tag.substr(j + 1, close - j - 1), MAX_TAG_BYTES);
    make_valid_utf8(stored_value);
    i = close + 1;
  }
  if (stack_.size() >= MAX_DEPTH) throw XmlError("XML nested too deeply");
  name_.assign(local_part(qname));
  // A self-closing element is pushed too: for "<a/>" this call reports the start, and the
  // following next() pops it and reports the end.
  stack_.emplace_back(qname);
  pending_end_ = self_closing;
}

XmlStream::Event XmlStream::next() {
  // name_ still holds the element's name from its start event, so the end event carries it too.
  if (pending_end_) {
    pending_end_ = false;
    stack_.pop_back();
    return Event::end;
  }
  text_.clear();
  bool have_text = false;
  for (;;) {
    if (pos_ >= buffer_.size() && !fill()) {
      // Open elements at the end of the input are an error even when text has been gathered, so a
      // truncated document does not pass as complete.
      if (!stack_.empty()) throw XmlError("XML ends inside the element <" + stack_.back().substr(0, 100) + ">");
      if (!have_text) return Event::done;
      make_valid_utf8(text_);
      return Event::text;
    }
    if (buffer_[pos_] != '<') {
      const std::size_t lt = buffer_.find('<', pos_);
      std::size_t end = lt == npos ? buffer_.size() : lt;
      if (lt == npos && !eof_) {
        // An entity cut by the end of the buffer waits for the rest of it.
        const std::size_t amp = buffer_.rfind('&');
        // Twelve matches the window of decode_entity. If the buffer ends in "x &am", "x " is taken
        // now and "&am" is left for the next round.
        if (amp != npos && amp >= pos_ && buffer_.find(';', amp) == npos && end - amp < 12) end = amp;
        if (end == pos_) {
          // With only the cut entity left, more input is needed or the loop would stand still. At
          // the end of the input it is taken as written; `end` is set anew because the attempt to
          // refill may have moved the buffer.
          if (!ensure(buffer_.size() - pos_ + 1)) end = buffer_.size();
          else continue;
        }
      }
      // Text outside the root element, such as line breaks around it, is skipped.
      if (!stack_.empty()) {
        have_text = true;
        append_decoded(text_, std::string_view(buffer_.data() + pos_, end - pos_), MAX_TEXT_BYTES);
      }
      pos_ = end;
      continue;
    }
    // A failure needs no check here: if '<' is the last byte, the tag scan below reports the early
    // end.
    ensure(2);
    const char second = pos_ + 1 < buffer_.size() ? buffer_[pos_ + 1] : '\0';
    const bool markup = second == '!' || second == '?';
    // Nine bytes is the length of "<![CDATA[", the longest opening told apart here.
    if (markup) ensure(9);
    const std::string_view head(buffer_.data() + pos_, markup ? std::min<std::size_t>(9, buffer_.size() - pos_) : 1);
    if (head.substr(0, 4) == "<!--") {
      skip_past("-->", "a comment");
      continue;
    }
    if (head.substr(0, 2) == "<?") {
      skip_past("?>", "a processing instruction");
      continue;
    }
    if (head == "<![CDATA[") {
      const std::size_t close = find("]]>");
      if (close == npos) throw XmlError("XML ends inside a CDATA section");
      if (!stack_.empty()) {
        have_text = true;
        // Taken only after find(), which may have moved the buffer. The content is copied without
        // decoding, so "&lt;" in CDATA stays four characters.
        const std::string_view raw(buffer_.data() + pos_ + 9, close - 9);
        text_.append(raw.substr(0, MAX_TEXT_BYTES > text_.size() ? MAX_TEXT_BYTES - text_.size() : 0));
      }
      pos_ += close + 3;
      continue;
    }
    if (head.substr(0, 2) == "<!") {
      skip_doctype();
      continue;
    }
    // The text goes out first and pos_ stays on '<', so the following call reads this tag.
    // Comments and CDATA do not split a run: "a<!-- c -->b" is the single text "ab".
    if (have_text) {
      make_valid_utf8(text_);
      return Event::text;
    }
    // Find the tag's '>' outside quoted attribute values.
    std::size_t i = 1;
    char quote = 0;
    for (;;) {
      if (i > MAX_TAG_BYTES) throw XmlError("XML tag too long");
      if (pos_ + i >= buffer_.size()) {
        if (!fill()) throw XmlError("XML ends inside a tag");
        continue;
      }
      const char c = buffer_[pos_ + i];
      if (quote) {
        // Only the same kind of quote closes a value, so a '>' or '<' inside it does not end the
        // tag or raise an error.
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      } else if (c == '<') {
        throw XmlError("XML tag holds '<'");
      }
      ++i;
    }
    const bool is_end = buffer_[pos_ + 1] == '/';
    parse_tag(i);
    // Moved only after parsing, since parse_tag reads the tag at pos_.
    pos_ += i + 1;
    return is_end ? Event::end : Event::start;
  }
}

}  // namespace korvex
