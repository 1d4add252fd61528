#pragma once
// Text in the core is UTF-8 in std::string. Every length, cut and truncation of the product
// counts characters (code points), never bytes: these are the only functions that do so.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

namespace korvex {

// The code point of the well-formed UTF-8 sequence at s[i], and its length; 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF are not). The one
// reading of UTF-8 that every other text function builds on.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* code_point);

// Appends the code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t code_point);
// The value of the four hex digits at s[pos] (a \uXXXX escape's), or false when there are not four.
bool hex4_at(std::string_view s, std::size_t pos, std::uint32_t* value);

bool valid_utf8(std::string_view s);
// Bad bytes become U+FFFD, one per maximal invalid sequence.
std::string sanitize_utf8(std::string_view s);

// Number of code points (bad bytes count one each).
std::size_t char_count(std::string_view s);
// The first n code points.
std::string char_left(std::string_view s, std::size_t n);
// The last n code points.
std::string char_right(std::string_view s, std::size_t n);
// Byte offset of the n-th code point (s.size() when n is past the end).
std::size_t char_offset(std::string_view s, std::size_t n);

// White space as text is trimmed here: Unicode's White_Space characters and the information
// separators U+001C..U+001F.
bool is_white_space(char32_t c);
// White space removed from both ends; bytes that are not UTF-8 are kept as they are.
std::string trim(std::string_view s);
// The same at the end only.
std::string trim_right(std::string_view s);
std::string to_lower_unicode(std::string_view s);
// The texts joined by line feeds.
std::string join_lines(const std::vector<std::string>& lines);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Characters that change how the text around them is drawn, or are not drawn at all:
// direction marks, embeddings, overrides and isolates, zero-width and other format characters,
// the line and paragraph separators, blank-looking filler letters, and control characters
// (C0 but the line feed and the tab, which a multi-line command is made of; DEL; C1).
bool is_hidden_character(char32_t c);

// The text as it is to be shown to a person deciding about it: every hidden character is
// written as a visible escape in the place it holds ("<U+202E>"), a byte that is not UTF-8 as
// "<0xFF>", and a "<" that would itself read as an escape ("<U+", "<0x") as "<U+003C>", so that
// two different texts never look the same. Everything else stays as it is.
std::string visible_text(std::string_view text);
// For a text that is meant to be in visible form already (an action description, a stored
// rule) but may carry hidden characters put in by hand or by an older version: escapes only
// those. A visible_text() result comes back unchanged.
std::string keep_visible(std::string_view text);
// The text that visible_text() was given.
std::string from_visible_text(std::string_view visible);
// Whether a visible text holds the escape of a hidden character or a bad byte (an escaped
// "<" is a visible character and does not count).
bool holds_hidden_escapes(std::string_view visible);
// The length of the escape at visible[i], 0 when none begins there; `code_point` is the
// character it stands for, or a bad byte's value with `byte` set.
std::size_t escape_at(std::string_view visible, std::size_t i, char32_t* code_point, bool* byte);

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string sstr(const QString& s) { return s.toStdString(); }
inline std::string sstr(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

}  // namespace korvex
