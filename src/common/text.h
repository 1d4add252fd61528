#pragma once
// Text in the core is UTF-8 in std::string. Every length, cut and truncation of the product
// counts characters (code points), never bytes: these are the only functions that do so.
#include <cstddef>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

namespace korvex {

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

std::string trim(std::string_view s);  // Unicode white space at both ends
std::string to_lower_unicode(std::string_view s);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string sstr(const QString& s) { return s.toStdString(); }
inline std::string sstr(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

}  // namespace korvex
