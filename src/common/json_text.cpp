/*
 * Turns a JSON value into text by one recursive walk that appends to a single string. Both public
 * writers share that walk and differ only in the indent they pass, where 0 means one line. Strings
 * and member names go through the same escaping, and floating-point numbers are laid out by hand
 * from their shortest digits.
 */
#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace korvex {
namespace {

void write_string(std::string& out, const std::string& raw) {
  // Bad bytes would make the whole document unreadable; they become U+FFFD.
  const std::string s = valid_utf8(raw) ? std::string() : sanitize_utf8(raw);
  // `s` stays empty for valid text, which is then written straight from `raw` without a copy.
  const std::string& text = s.empty() ? raw : s;
  out.push_back('"');
  // The bytes must be unsigned: as negative chars, the bytes of non-ASCII characters would pass
  // the test for control characters below and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// `depth` is the level of `v` itself, so members are indented one level deeper and the closing
// bracket returns to `depth`. The recursion goes as deep as the value is nested.
void write_value(std::string& out, const Json& v, int indent, int depth) {
  const bool pretty = indent > 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += json_number_text(v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::discarded: break;
  }
}

}  // namespace

std::string json_number_text(double value) {
  // NaN and the infinities must leave here: their text has no exponent, and std::stoi below would
  // throw on it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out: fixed for decimal exponents -4..15,
  // otherwise d.ddde+XX with at least two exponent digits.
  char buf[64];
  // For example, 1234.5 gives "1.2345e+03": digits "12345" and exponent 3, so the point goes after
  // four digits.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  const int exponent = std::stoi(sci.substr(epos + 1));
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    // 0.00012 has digits "12" and point -3: "0.", three zeros, then the digits.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= static_cast<int>(digits.size())) {
      // 1500 has digits "15" and point 4, so two zeros are added. The ".0" keeps the number a
      // floating-point one when it is read back.
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
  } else {
    // 1e16 becomes "1e+16" without a point, and 1.5e-7 becomes "1.5e-07".
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
  return out;
}

std::string to_json_line(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

// An indent of 0 or less gives the one-line form.
std::string to_json_indented(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

}  // namespace korvex
