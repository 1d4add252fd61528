#pragma once
// Markdown of the assistant's answers and summaries turned into themed HTML for the rich-text
// view: a pre-pass that makes bare web addresses links and lets tables follow text directly,
// the converter (tables and fenced code, raw HTML passed through), and a style element built
// from the current palette and interface scale.
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace korvex {

// The pre-pass alone. Code (fenced blocks and backtick spans) is left exactly as written: a
// link rewritten there would show up as Markdown syntax inside the code.
std::string markdown_prepass(std::string_view text);

// Deepest element nesting an answer's HTML keeps (deeper start tags are dropped, their text
// stays): far beyond any real answer, far below what the rich-text engine's layout survives.
inline constexpr int MAX_ANSWER_NESTING = 48;
// Tables laid out inside tables: the engine lays each nested table out again for every pass of
// the one around it, so the time grows exponentially with this depth.
inline constexpr int MAX_ANSWER_TABLES = 3;

// The pre-pass followed by the converter, without the style element.
std::string markdown_to_html(const std::string& text);

// The converter alone, without the pre-pass (the reference figure of the benchmark).
std::string markdown_convert_raw(std::string_view text);

// The style rules for the current theme colours and interface scale, bare and as a style
// element.
QString markdown_style_sheet();
QString markdown_style_element();

// The HTML of the text in consecutive pieces, each the conversion of whole top-level blocks of
// at least min_piece_bytes of Markdown (the last may be shorter). Where the text is cut
// depends only on what comes before, so a text that grows at its end keeps its earlier pieces
// unchanged. A text with link reference definitions stays one piece.
inline constexpr std::size_t MARKDOWN_PIECE_BYTES = 1024;
std::vector<std::string> markdown_pieces(const std::string& text, std::size_t min_piece_bytes = MARKDOWN_PIECE_BYTES);

// What the content view shows: the style element followed by the converted text.
QString render_markdown(const std::string& text);

}  // namespace korvex
