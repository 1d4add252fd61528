/*
 * Each reader looks its key up through one helper, which folds a missing key, a null value and
 * arguments that are not an object into the same absent result. A value of the right type is
 * returned; otherwise one template builds an error naming the key, the type wanted and the value
 * received. Text is not converted to numbers, so "5" sent for an integer is refused.
 */
#include "skills/utils/arguments.h"

#include <cmath>
#include <limits>

#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"

namespace korvex {
namespace {

// The pointer leads into args and is valid only while args lives unchanged.
const Json* find(const Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename T>
Arg<T> wrong(const std::string& key, const char* wanted, const Json& got) {
  Arg<T> a;
  a.error = "Invalid argument: " + key + " must be " + wanted + ", got " + describe_json_value(got);
  return a;
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      return "text " + to_json_line(Json(cut_head(s, 40, "...")));
    }
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    case Json::value_t::null: return "null";
    default: return "the number " + to_json_line(value);
  }
}

Arg<std::string> text_arg(const Json& args, const std::string& key) {
  const Json* v = find(args, key);
  if (!v) return {};
  if (!v->is_string()) return wrong<std::string>(key, "text", *v);
  return {v->get<std::string>(), std::nullopt};
}

Arg<long long> integer_arg(const Json& args, const std::string& key) {
  const Json* v = find(args, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      // Clamped before the cast: 18446744073709551615 would turn into -1, but comes back as
      // 9223372036854775807.
      const auto u = v->get<std::uint64_t>();
      const auto max = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
      return {static_cast<long long>(u > max ? max : u), std::nullopt};
    }
    return {v->get<long long>(), std::nullopt};
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::floor(d)) {
      // Just under 2^63 (about 9.223e18), because casting a double outside the range is undefined.
      // So 3.0 gives 3, 1e30 gives 9200000000000000000, and 3.5 falls through to the error.
      constexpr double LIMIT = 9.2e18;
      return {static_cast<long long>(d > LIMIT ? LIMIT : (d < -LIMIT ? -LIMIT : d)), std::nullopt};
    }
  }
  return wrong<long long>(key, "an integer", *v);
}

Arg<double> number_arg(const Json& args, const std::string& key) {
  const Json* v = find(args, key);
  if (!v) return {};
  if (v->is_number()) {
    const double d = v->get<double>();
    if (std::isfinite(d)) return {d, std::nullopt};
  }
  return wrong<double>(key, "a number", *v);
}

Arg<bool> bool_arg(const Json& args, const std::string& key) {
  const Json* v = find(args, key);
  if (!v) return {};
  if (!v->is_boolean()) return wrong<bool>(key, "true or false", *v);
  return {v->get<bool>(), std::nullopt};
}

}  // namespace korvex
