#include "gui/widgets/markdown.h"

#include <md4c-html.h>


#include "common/text.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "skills/builtin/html_page.h"

namespace korvex {
namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A line that opens or closes a fenced code block: optional indentation, then three or more
// backticks or tildes. Gives the fence character and its length, or 0.
std::size_t fence_of(std::string_view line, char* fence_char) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return 0;
  const char c = line[i];
  std::size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  if (n < 3) return 0;
  *fence_char = c;
  return n;
}

bool closes_fence(std::string_view line, char fence_char, std::size_t fence_len) {
  char c = 0;
  const std::size_t n = fence_of(line, &c);
  if (n < fence_len || c != fence_char) return false;
  std::size_t i = line.find(c);
  i += n;
  for (; i < line.size(); ++i)
    if (line[i] != ' ' && line[i] != '\t') return false;
  return true;
}

bool is_table_header(std::string_view line) {
  line = strip_cr(line);
  return line.size() >= 3 && line.front() == '|' && line.back() == '|';
}

bool is_table_separator(std::string_view line) {
  line = strip_cr(line);
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return false;
  for (char c : line)
    if (c != '-' && c != ':' && c != '|' && c != ' ') return false;
  return true;
}

bool ends_with_non_space(std::string_view line) {
  line = strip_cr(line);
  if (line.empty()) return false;
  // The last code point, read back over UTF-8 continuation bytes.
  std::size_t start = line.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  if (decode_utf8(line, start, &cp) == 0) return true;
  return !is_white_space(cp);
}

// Characters that end a bare address: white space, ")", "<" and ">".
std::size_t url_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ')' || b == '<' || b == '>' || b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, &cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (is_white_space(cp)) break;
    i += len;
  }
  return i;
}

// Rewrites bare addresses of prose (no code) in text[from, to) into link syntax.
void link_prose(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
  std::size_t i = from;
  std::size_t copied = from;
  while (i < to) {
    const std::size_t h = text.find("http", i);
    if (h == std::string_view::npos || h >= to) break;
    std::size_t scheme_end = h + 4;
    if (scheme_end < to && text[scheme_end] == 's') ++scheme_end;
    if (text.substr(scheme_end, 3) != "://" || scheme_end + 3 > to) {
      i = h + 1;
      continue;
    }
    std::size_t end = std::min(url_end(text, scheme_end + 3), to);
    // Punctuation that ends the sentence around an address is not part of it ("see
    // https://x.io/docs." links to /docs), nor is a bracket or emphasis that closes around it.
    const bool has_open_bracket = text.substr(h, end - h).find('[') != std::string_view::npos;
    while (end > scheme_end + 3) {
      const char last = text[end - 1];
      const bool unopened_bracket = last == ']' && !has_open_bracket;
      if (!unopened_bracket && std::string_view(".,;:!?*_'\"").find(last) == std::string_view::npos) break;
      --end;
    }
    if (end == scheme_end + 3) {  // nothing after the scheme
      i = h + 1;
      continue;
    }
    // Addresses already inside a link target, a link text, an autolink or an HTML attribute
    // are left as they are.
    const char before = h > 0 ? text[h - 1] : '\0';
    if (before == '"' || before == '\'' || before == '(' || before == '=' || before == '[' || before == '<') {
      i = end;
      continue;
    }
    out.append(text.substr(copied, h - copied));
    const std::string_view url = text.substr(h, end - h);
    out += '[';
    out.append(url);
    out += "](";
    out.append(url);
    out += ')';
    copied = end;
    i = end;
  }
  out.append(text.substr(copied, to - copied));
}

// One line outside fenced code: backtick spans are copied, the prose between them linked.
void link_line(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
  std::size_t i = from;
  std::size_t prose = from;
  while (i < to) {
    const std::size_t tick = text.find('`', i);
    if (tick == std::string_view::npos || tick >= to) break;
    std::size_t n = 0;
    while (tick + n < to && text[tick + n] == '`') ++n;
    // The span closes at the next run of exactly the same length.
    std::size_t search = tick + n;
    std::size_t close = std::string_view::npos;
    while (search < to) {
      const std::size_t t = text.find('`', search);
      if (t == std::string_view::npos || t >= to) break;
      std::size_t m = 0;
      while (t + m < to && text[t + m] == '`') ++m;
      if (m == n) {
        close = t;
        break;
      }
      search = t + m;
    }
    if (close == std::string_view::npos) {
      i = tick + n;  // an unmatched run is literal text
      continue;
    }
    link_prose(text, prose, tick, out);
    out.append(text.substr(tick, close + n - tick));
    prose = close + n;
    i = prose;
  }
  link_prose(text, prose, to, out);
}

void append_html(const MD_CHAR* text, MD_SIZE size, void* userdata) {
  static_cast<std::string*>(userdata)->append(text, size);
}

}  // namespace

std::string markdown_prepass(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  char fence_char = 0;
  std::size_t fence_len = 0;  // 0 outside fenced code
  std::size_t pos = 0;
  std::string_view previous;  // the line before, as written
  bool have_previous = false;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    if (fence_len > 0) {
      out.append(line);
      if (closes_fence(line, fence_char, fence_len)) fence_len = 0;
    } else {
      char c = 0;
      const std::size_t n = fence_of(line, &c);
      if (n > 0 && !(c == '`' && line.find('`', line.find(c) + n) != std::string_view::npos)) {
        fence_char = c;
        fence_len = n;
        out.append(line);
      } else {
        // A table header written directly under text gets the empty line the converter needs.
        if (have_previous && ends_with_non_space(previous) && is_table_header(line) && !last) {
          const std::size_t next_start = nl + 1;
          std::size_t next_end = text.find('\n', next_start);
          if (next_end == std::string_view::npos) next_end = text.size();
          if (is_table_separator(text.substr(next_start, next_end - next_start))) out += '\n';
        }
        link_line(text, pos, nl, out);
      }
    }
    if (last) break;
    out += '\n';
    previous = line;
    have_previous = true;
    pos = nl + 1;
  }
  return out;
}

std::string markdown_convert_raw(std::string_view text) {
  std::string html;
  html.reserve(text.size() + text.size() / 4 + 64);
  md_html(text.data(), static_cast<MD_SIZE>(text.size()), append_html, &html, MD_FLAG_TABLES, 0);
  return html;
}

namespace {

// The converter's HTML made ready for the rich-text engine: the line feed that ends a code
// block would show as an empty last line, and the one after the last block as a trailing blank.
std::string tidy_html(std::string html) {
  static constexpr std::string_view code_end = "\n</code></pre>";
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = html.find(code_end, pos)) != std::string::npos; pos = hit + code_end.size()) {
    out.append(html, pos, hit - pos);
    out += "</code></pre>";
  }
  out.append(html, pos, std::string::npos);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The rich-text engine lays nested blocks out recursively: an answer nested thousands deep
  // (tables in tables, quotes in quotes) would overflow the stack and take the window with it.
  out = bound_html_nesting(out, MAX_ANSWER_NESTING, MAX_ANSWER_TABLES);
  // The rich-text engine paints a header cell's style background under the glyphs only; the
  // cell attribute fills the whole cell.
  const std::string header_bg =
      " bgcolor=\"" + to_qcolor(get_theme_manager().colors().table_header_bg).name(QColor::HexArgb).toStdString() + "\"";
  std::string cells;
  cells.reserve(out.size() + 64);
  pos = 0;
  for (std::size_t hit; (hit = out.find("<th", pos)) != std::string::npos; pos = hit + 3) {
    cells.append(out, pos, hit + 3 - pos);
    if (hit + 3 < out.size() && (out[hit + 3] == '>' || out[hit + 3] == ' ')) cells += header_bg;
  }
  cells.append(out, pos, std::string::npos);
  return cells;
}

bool blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

// A link reference definition ("[name]: target") may serve a link anywhere in the text.
bool has_reference_definition(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '[' && line.find("]:", i) != std::string_view::npos) return true;
    pos = nl + 1;
  }
  return false;
}

}  // namespace

std::vector<std::string> markdown_pieces(const std::string& text, std::size_t min_piece_bytes) {
  const std::string prepared = markdown_prepass(text);
  std::vector<std::string_view> parts;
  const std::string_view all(prepared);
  if (has_reference_definition(all)) {
    parts.push_back(all);
  } else {
    // Cut before a line that starts a new top-level block: after an empty line, outside
    // fenced code, not indented (an indented line may continue a list item).
    char fence_char = 0;
    std::size_t fence_len = 0;
    std::size_t piece_start = 0;
    std::size_t pos = 0;
    bool previous_blank = false;
    while (pos < all.size()) {
      std::size_t nl = all.find('\n', pos);
      if (nl == std::string_view::npos) nl = all.size();
      const std::string_view line = all.substr(pos, nl - pos);
      if (fence_len > 0) {
        if (closes_fence(line, fence_char, fence_len)) fence_len = 0;
        previous_blank = false;
      } else {
        if (previous_blank && !line.empty() && line[0] != ' ' && line[0] != '\t' && !blank_line(line) &&
            pos - piece_start >= min_piece_bytes) {
          parts.push_back(all.substr(piece_start, pos - piece_start));
          piece_start = pos;
        }
        char c = 0;
        const std::size_t n = fence_of(line, &c);
        if (n > 0 && !(c == '`' && line.find('`', line.find(c) + n) != std::string_view::npos)) {
          fence_char = c;
          fence_len = n;
        }
        previous_blank = blank_line(line);
      }
      pos = nl + 1;
    }
    parts.push_back(all.substr(piece_start));
  }
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (std::string_view part : parts) out.push_back(tidy_html(markdown_convert_raw(part)));
  return out;
}

std::string markdown_to_html(const std::string& text) {
  return bound_html_nesting(markdown_convert_raw(markdown_prepass(text)), MAX_ANSWER_NESTING, MAX_ANSWER_TABLES);
}

QString markdown_style_sheet() {
  const ThemeColors& c = get_theme_manager().colors();
  QString css;
  css += QStringLiteral("body { background: transparent; margin: 0; padding: 0; }");
  css += QStringLiteral("table { border-collapse: collapse; background: transparent; }");
  css += QStringLiteral("th, td { border: 1px solid %1; padding: %2px %3px; background-color: transparent; color: %4; }")
             .arg(c.markdown_border)
             .arg(scaled_px(6))
             .arg(scaled_px(10))
             .arg(c.text_primary);
  // The header background goes on the cells themselves (see tidy_html).
  css += QStringLiteral("th { font-weight: bold; }");
  // Links take the palette's link colour rather than the engine's fixed blue.
  css += QStringLiteral("a { color: %1; }").arg(c.text_link);
  css += QStringLiteral("pre, code { background: %1; font-family: monospace; padding: %2px %3px; border-radius: %4px; }")
             .arg(c.code_bg)
             .arg(scaled_px(2))
             .arg(scaled_px(6))
             .arg(scaled_px(3));
  // Code inside a block takes the block's background once, not a second time under the glyphs.
  css += QStringLiteral("pre code { background: transparent; padding: 0; }");
  // Rich text cannot scroll a block sideways: long code lines wrap instead of being cut off.
  css += QStringLiteral("pre { padding: %1px %2px; overflow-x: auto; white-space: pre-wrap; }")
             .arg(scaled_px(8))
             .arg(scaled_px(12));
  return css;
}

QString markdown_style_element() { return QStringLiteral("<style>") + markdown_style_sheet() + QStringLiteral("</style>"); }

QString render_markdown(const std::string& text) {
  const std::string html = tidy_html(markdown_to_html(text));
  return markdown_style_element() + QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size()));
}

}  // namespace korvex
