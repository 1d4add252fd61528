#pragma once
// Markdown of the assistant's answers and summaries turned into themed HTML for the rich-text
// view: a pre-pass that makes bare web addresses links and lets tables follow text directly,
// the converter (tables and fenced code, raw HTML passed through), and a style element built
// from the current palette and interface scale.
#include <string>
#include <string_view>

#include <QString>

namespace korvex {

// The pre-pass alone. Code (fenced blocks and backtick spans) is left exactly as written: a
// link rewritten there would show up as Markdown syntax inside the code.
std::string markdown_prepass(std::string_view text);

// The pre-pass followed by the converter, without the style element.
std::string markdown_to_html(const std::string& text);

// The converter alone, without the pre-pass (the reference figure of the benchmark).
std::string markdown_convert_raw(std::string_view text);

// The style element for the current theme colours and interface scale.
QString markdown_style_element();

// What the content view shows: the style element followed by the converted text.
QString render_markdown(const std::string& text);

}  // namespace korvex
