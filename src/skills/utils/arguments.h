#pragma once
// Reading the arguments of a tool call. The model may send any JSON where a schema asks for
// a type; a wrong type must come back to it as a clear message, never as a crash.
#include <optional>
#include <string>

#include "common/json.h"

namespace korvex {

// An argument as read: absent (missing or null), a value, or a message about a wrong type.
template <typename T>
struct Arg {
  std::optional<T> value;
  std::optional<std::string> error;

  bool present() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
  T value_or(T fallback) const { return value ? *value : std::move(fallback); }
};

Arg<std::string> text_arg(const Json& args, const std::string& key);
// A whole number (a float without fraction is taken); saturates at the 64-bit range.
Arg<long long> integer_arg(const Json& args, const std::string& key);
Arg<double> number_arg(const Json& args, const std::string& key);
Arg<bool> bool_arg(const Json& args, const std::string& key);

// How a JSON value is named in such messages: "text \"5\"", "an object", "a number (3.5)".
std::string describe_json_value(const Json& value);

}  // namespace korvex
