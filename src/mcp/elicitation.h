#pragma once
// Questions a tool server puts to the user (elicitation/create, form mode): the form read from
// the server's requestedSchema, the answer its defaults make, and the check of an answer
// before it is sent. Without widgets: the dialog and the headless probe share it.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace korvex {

// Bounds on what a server may ask in one question: anything beyond them is declined whole,
// so a hostile schema can neither build a window of ten thousand fields nor make us walk it.
inline constexpr std::size_t MAX_ELICITATION_FIELDS = 64;
inline constexpr std::size_t MAX_ELICITATION_OPTIONS = 256;
// Texts of the schema (titles, descriptions, choices) and the message, in bytes.
inline constexpr std::size_t MAX_ELICITATION_LABEL = 1024;
inline constexpr std::size_t MAX_ELICITATION_MESSAGE = 8192;
// A string answer without its own maxLength is still bounded (characters).
inline constexpr std::size_t MAX_ELICITATION_STRING = 16384;

struct ElicitationChoice {
  std::string value;
  std::string title;  // the value itself when the server gives none
};

struct ElicitationField {
  enum class Kind { String, Number, Integer, Boolean, Choice, MultiChoice };
  std::string name;
  Kind kind = Kind::String;
  std::string title;        // the name when the server gives none
  std::string description;  // may be empty
  bool required = false;
  // Strings: "", "email", "uri", "date" or "date-time".
  std::string format;
  std::optional<std::size_t> min_length, max_length;
  // Numbers and integers.
  std::optional<double> minimum, maximum;
  // Choice and MultiChoice.
  std::vector<ElicitationChoice> choices;
  std::optional<std::size_t> min_items, max_items;
  // The server's default, kept only when it is a valid answer for this field.
  std::optional<Json> default_value;
};

struct ElicitationForm {
  std::vector<ElicitationField> fields;  // in the schema's order
};

// Reads a requestedSchema: an object whose properties are strings, numbers, integers, booleans,
// single choices (enum, enum with enumNames, oneOf of const/title) or multiple choices (an array
// of such an enum, or anyOf of const/title). Anything else, a nested object or array included,
// or more than the bounds above, gives the reason it is declined.
std::variant<ElicitationForm, std::string> read_elicitation_schema(const Json& schema);

// The answer a person who changes nothing gives: every field that has a default, with it.
Json elicitation_defaults(const ElicitationForm& form);

// What is wrong with one value, so that the dialog can say it in the user's language and the
// server gets it in English.
struct ElicitationProblem {
  enum class Kind {
    Unknown,       // the form has no such field
    Missing,       // a required field without a value
    WrongType,
    TooShort,      // fewer characters than min_length (bound: the count)
    TooLong,
    BelowMinimum,  // bound: the minimum
    AboveMaximum,
    NotInteger,
    NotAChoice,
    Repeated,      // a choice picked twice
    TooFewItems,
    TooManyItems,
    BadFormat,     // bound: the format
  };
  Kind kind = Kind::WrongType;
  std::string field;  // the field's name
  std::string bound;  // the limit or format broken, as text
};

// Why `content` is not an answer the form allows (nothing when it is): a member the form does
// not have, a required one missing, a value of the wrong type, out of its bounds, not one of
// the choices, or a string that does not match its format.
std::optional<ElicitationProblem> check_elicitation_answer(const ElicitationForm& form, const Json& content);
// The same check for one field's value.
std::optional<ElicitationProblem> check_elicitation_value(const ElicitationField& field, const Json& value);
// The problem in English, the field named by its title when the form knows it.
std::string describe_elicitation_problem(const ElicitationForm& form, const ElicitationProblem& problem);

// A number as the form shows a bound: 5, 2.5, -1e+20.
std::string elicitation_number_text(double value);

// Whether a string matches a format ("" matches every string).
bool matches_elicitation_format(const std::string& format, const std::string& text);

}  // namespace korvex
