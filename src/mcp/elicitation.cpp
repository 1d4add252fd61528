/*
 * Turns the schema a server sends with a question into a bounded form, and checks values against
 * that form. Reading goes from the whole schema to its fields, and from a field to its choices and
 * bounds; the first thing that cannot be kept ends it with an error text in place of a form. One
 * value check serves both the defaults met while reading and the answers given later, so the two
 * follow the same rules. A failed check gives a problem made of a kind, a field name and a bound,
 * which is put into words separately with the form's titles. Nothing is stored between calls: the
 * form carries all that the later checks need.
 */
#include "mcp/elicitation.h"

#include <cmath>
#include <cstdio>
#include <set>

#include <QDate>
#include <QString>
#include <QUrl>

#include "common/text.h"

namespace korvex {

namespace {

using Kind = ElicitationField::Kind;
using Problem = ElicitationProblem::Kind;

// Field names come from the server, so they are cut to 64 characters before they go into a
// message.
std::string named_field(const std::string& name) { return "'" + char_left(name, 64) + "'"; }

// A member that is missing and one that is not text look the same to the caller: both give
// nothing. Text that is present is cut to MAX_ELICITATION_LABEL.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return char_left(it->get_ref<const std::string&>(), MAX_ELICITATION_LABEL);
}

// A bound given as a non-negative count; a negative or fractional one is no bound we can keep.
std::optional<std::size_t> count_member(const Json& object, const char* key, std::string& error,
                                        const std::string& field) {
  // Nothing is returned both for a missing bound and for an invalid one; only `error` tells them
  // apart, so the caller has to look at it after reading its bounds.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A non-negative count may be stored as a signed or an unsigned integer, and both pass. 5 is
  // taken, while -1 and 5.0 are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    error = "the field " + named_field(field) + " has an invalid " + key;
    return std::nullopt;
  }
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// Works like count_member, with the same need to look at `error` afterwards, but takes negative
// and fractional numbers as long as they are finite.
std::optional<double> number_member(const Json& object, const char* key, std::string& error, const std::string& field) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    error = "the field " + named_field(field) + " has an invalid " + key;
    return std::nullopt;
  }
  return it->get<double>();
}

// Choices from an enum (with enumNames for titles, as older servers send them) or from a list
// of {"const", "title"}.
bool read_choices(const Json& holder, const std::string& field, std::vector<ElicitationChoice>& out, std::string& error) {
  // Fills `error` and gives false, so that each refusal below is a single return.
  const auto list_error = [&](const std::string& why) {
    error = "the field " + named_field(field) + " " + why;
    return false;
  };
  // A titled list goes before a plain "enum". If both "oneOf" and "anyOf" are there, the loop ends
  // with "anyOf", the later of the two.
  const Json* titled = nullptr;
  for (const char* key : {"oneOf", "anyOf"})
    if (const auto it = holder.find(key); it != holder.end()) {
      if (!it->is_array()) return list_error(std::string("has an invalid ") + key);
      titled = &*it;
    }
  const auto plain = holder.find("enum");
  const Json* list = titled ? titled : (plain != holder.end() ? &*plain : nullptr);
  if (!list || !list->is_array()) return list_error("has no list of choices");
  if (list->empty()) return list_error("has no choices");
  // Counted before the loop and before duplicates are dropped, so an oversized list is refused
  // without going through its entries.
  if (list->size() > MAX_ELICITATION_OPTIONS)
    return list_error("has " + std::to_string(list->size()) + " choices; at most " +
                      std::to_string(MAX_ELICITATION_OPTIONS) + " are allowed");
  // enumNames are matched to the values by position, so they are used only if both lists have the
  // same length; otherwise every choice shows its value as its title.
  const Json* names = nullptr;
  if (!titled)
    if (const auto n = holder.find("enumNames"); n != holder.end() && n->is_array() && n->size() == list->size())
      names = &*n;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    ElicitationChoice choice;
    if (titled) {
      if (!item.is_object()) return list_error("has a choice that is not an object");
      const auto value = item.find("const");
      if (value == item.end() || !value->is_string()) return list_error("has a choice without a text value");
      choice.value = value->get<std::string>();
      choice.title = text_member(item, "title").value_or(std::string());
    } else {
      if (!item.is_string()) return list_error("has a choice that is not text");
      choice.value = item.get<std::string>();
      if (names && (*names)[i].is_string()) choice.title = char_left((*names)[i].get_ref<const std::string&>(), MAX_ELICITATION_LABEL);
    }
    // A title may be cut, but a value may not: it is what the answer sends back, and a shortened
    // one would no longer be the server's choice. Hence an overlong value refuses the field.
    if (choice.value.size() > MAX_ELICITATION_LABEL) return list_error("has a choice that is too long");
    if (choice.title.empty()) choice.title = choice.value;
    if (!seen.insert(choice.value).second) continue;  // the same value twice is one choice
    out.push_back(std::move(choice));
  }
  return true;
}

// Gives the error text, or nothing when `field` has been read. After an error `field` may be half
// filled and must not be used.
std::optional<std::string> read_field(const std::string& name, const Json& schema, ElicitationField& field) {
  std::string error;
  if (!schema.is_object()) return "the field " + named_field(name) + " has no schema object";
  field.name = name;
  // Falls back to the name for a missing title as well as an empty one, so the person always has
  // something to read beside the input.
  field.title = text_member(schema, "title").value_or(name);
  if (field.title.empty()) field.title = name;
  field.description = text_member(schema, "description").value_or(std::string());
  const auto type_it = schema.find("type");
  // A "type" that is missing or not text becomes the empty string, which ends in the last branch
  // unless "oneOf" marks the field as a choice.
  std::string type = type_it != schema.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  if (type.empty() && schema.contains("oneOf")) type = "string";
  if (type == "string") {
    if (schema.contains("enum") || schema.contains("oneOf")) {
      field.kind = Kind::Choice;
      if (!read_choices(schema, name, field.choices, error)) return error;
    } else {
      field.kind = Kind::String;
      if (const auto f = text_member(schema, "format")) {
        // A format that matches_elicitation_format does not know would fail every answer, so the
        // field is refused here. The two lists of formats have to stay the same.
        if (*f != "email" && *f != "uri" && *f != "date" && *f != "date-time")
          return "the field " + named_field(name) + " has a format the form cannot check (" + char_left(*f, 32) + ")";
        field.format = *f;
      }
      field.min_length = count_member(schema, "minLength", error, name);
      field.max_length = count_member(schema, "maxLength", error, name);
    }
  } else if (type == "number" || type == "integer") {
    field.kind = type == "number" ? Kind::Number : Kind::Integer;
    field.minimum = number_member(schema, "minimum", error, name);
    field.maximum = number_member(schema, "maximum", error, name);
  } else if (type == "boolean") {
    field.kind = Kind::Boolean;
  } else if (type == "array") {
    field.kind = Kind::MultiChoice;
    const auto items = schema.find("items");
    if (items == schema.end() || !items->is_object())
      return "the field " + named_field(name) + " is a list without a choice of items";
    // The choices are described by "items", while the bounds on how many may be picked are beside
    // it, in the field's own schema.
    if (!read_choices(*items, name, field.choices, error)) return error;
    field.min_items = count_member(schema, "minItems", error, name);
    field.max_items = count_member(schema, "maxItems", error, name);
  } else {
    return "the field " + named_field(name) + " is of a kind the form cannot ask (" +
           (type.empty() ? std::string("no type") : char_left(type, 32)) + ")";
  }
  // Catches the invalid bounds: their readers return nothing and leave only `error` behind.
  if (!error.empty()) return error;
  // Equal bounds are fine, as they leave one possible value. min_items is compared with the
  // choices left after duplicates were dropped: an enum of "a", "a", "b" gives two choices, so
  // minItems 3 is refused.
  if ((field.min_length && field.max_length && *field.min_length > *field.max_length) ||
      (field.minimum && field.maximum && *field.minimum > *field.maximum) ||
      (field.min_items && field.max_items && *field.min_items > *field.max_items) ||
      (field.min_items && *field.min_items > field.choices.size()))
    return "the field " + named_field(name) + " has bounds no answer can meet";
  // Has to come last, since the check uses the kind, choices and bounds read above. A default that
  // fails it is dropped without refusing the field, which then simply starts without one.
  if (const auto d = schema.find("default"); d != schema.end() && !check_elicitation_value(field, *d))
    field.default_value = *d;
  return std::nullopt;
}

// The length is tested first, so callers may ask about positions beyond the end of the text and
// get false.
bool digits(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Call it only after digits() has accepted the same range: std::stoi throws on text without a
// number.
int number_at(const std::string& s, std::size_t at, std::size_t n) { return std::stoi(s.substr(at, n)); }

bool valid_date(const std::string& s) {
  if (s.size() != 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  // The pattern alone would let 2023-02-30 through; QDate knows the length of each month and the
  // leap years.
  return QDate(number_at(s, 0, 4), number_at(s, 5, 2), number_at(s, 8, 2)).isValid();
}

// RFC 3339: a date, "T", hours:minutes:seconds with an optional fraction, and "Z" or an offset.
bool valid_date_time(const std::string& s) {
  // The minimum of 20 is the date, "T", the time and one more character, as in
  // "2024-05-01T10:20:30Z". It also makes every fixed position up to s[19] safe to read.
  if (s.size() < 20 || !valid_date(s.substr(0, 10)) || (s[10] != 'T' && s[10] != 't')) return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  // Seconds may be 60, for a leap second.
  if (number_at(s, 11, 2) > 23 || number_at(s, 14, 2) > 59 || number_at(s, 17, 2) > 60) return false;
  std::size_t i = 19;
  if (s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it: "10:20:30.Z" is refused.
    if (i == start) return false;
  }
  if (i == s.size()) return false;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
  if (s[i] != '+' && s[i] != '-') return false;
  // The offset has to fill the rest exactly. In "2024-05-01T10:20:30+02:00" the sign is at 19 and
  // the size is 25, so 19 + 6 fits. This test comes first because it keeps the positions after the
  // sign inside the text.
  return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
         number_at(s, i + 1, 2) <= 23 && number_at(s, i + 4, 2) <= 59;
}

bool valid_email(const std::string& s) {
  const auto at = s.find('@');
  if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos) return false;
  // The cast matters: where char is signed, the bytes of non-ASCII letters are negative and would
  // otherwise count as control characters.
  for (const char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',') return false;
  const std::string domain = s.substr(at + 1);
  const auto dot = domain.find('.');
  // The dot is looked for first, so back() is not reached with an empty domain.
  return dot != std::string::npos && dot != 0 && domain.back() != '.' && domain.find("..") == std::string::npos;
}

bool valid_uri(const std::string& s) {
  // A scheme is required, so relative references such as "/path" fail here before QUrl sees them.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  std::size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // The scheme must end in a colon with at least one character after it: "a:" has i = 1 and size
  // 2, so it is refused. The text is not empty here, so size() - 1 cannot wrap.
  if (i >= s.size() - 1 || s[i] != ':') return false;
  for (const char c : s)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return QUrl(QString::fromStdString(s), QUrl::StrictMode).isValid();
}

// `bound` is the limit or format that was broken, already as text; it stays empty for kinds whose
// message names none.
ElicitationProblem problem(Problem kind, const ElicitationField& field, std::string bound = {}) {
  return ElicitationProblem{kind, field.name, std::move(bound)};
}

}  // namespace

std::string elicitation_number_text(double value) {
  // Whole numbers are written without a fraction or exponent: 5.0 gives "5". The limit of 1e15
  // keeps the cast within long long; from there on the general form is used, so 1e15 gives
  // "1e+15".
  if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

bool matches_elicitation_format(const std::string& format, const std::string& text) {
  if (format.empty()) return true;
  if (format == "email") return valid_email(text);
  if (format == "uri") return valid_uri(text);
  if (format == "date") return valid_date(text);
  if (format == "date-time") return valid_date_time(text);
  // An unknown format matches nothing, so a value is not accepted on a rule that was not checked.
  return false;
}

std::variant<ElicitationForm, std::string> read_elicitation_schema(const Json& schema) {
  if (!schema.is_object()) return std::string("the requested schema is not an object");
  // A missing type is accepted; only one that is present and different is refused.
  if (const auto type = schema.find("type"); type != schema.end() && (!type->is_string() || *type != "object"))
    return std::string("the requested schema is not of type object");
  ElicitationForm form;
  const auto props = schema.find("properties");
  // A schema without properties is a valid question with no fields, which an empty object answers.
  if (props == schema.end()) return form;
  if (!props->is_object()) return std::string("the requested schema's properties are not an object");
  if (props->size() > MAX_ELICITATION_FIELDS)
    return "the requested schema has " + std::to_string(props->size()) + " fields; at most " +
           std::to_string(MAX_ELICITATION_FIELDS) + " are allowed";
  std::set<std::string> required;
  if (const auto req = schema.find("required"); req != schema.end()) {
    if (!req->is_array()) return std::string("the requested schema's required list is not a list");
    for (const auto& name : *req) {
      if (!name.is_string()) return std::string("the requested schema's required list holds a non-text entry");
      // A required field that is not defined would make the form unanswerable: giving it is an
      // unknown field, leaving it out a missing one.
      if (!props->contains(name.get_ref<const std::string&>()))
        return "the requested schema requires " + named_field(name.get<std::string>()) + ", which it does not define";
      required.insert(name.get<std::string>());
    }
  }
  for (const auto& [name, field_schema] : props->items()) {
    // An overlong name is refused rather than cut, because the answer has to use the server's
    // exact name as its key.
    if (name.empty() || name.size() > MAX_ELICITATION_LABEL) return std::string("the requested schema has a field without a usable name");
    ElicitationField field;
    if (auto error = read_field(name, field_schema, field)) return *error;
    field.required = required.count(name) > 0;
    form.fields.push_back(std::move(field));
  }
  return form;
}

// Fields without a usable default are left out, so the result may still lack required fields and
// need not pass check_elicitation_answer.
Json elicitation_defaults(const ElicitationForm& form) {
  Json content = Json::object();
  for (const auto& field : form.fields)
    if (field.default_value) content[field.name] = *field.default_value;
  return content;
}

std::optional<ElicitationProblem> check_elicitation_value(const ElicitationField& field, const Json& value) {
  switch (field.kind) {
    case Kind::String: {
      if (!value.is_string()) return problem(Problem::WrongType, field);
      const std::string& text = value.get_ref<const std::string&>();
      // Lengths are counted in characters, not bytes, so accented letters do not use up the limit
      // faster.
      const std::size_t length = char_count(text);
      if (field.min_length && length < *field.min_length) return problem(Problem::TooShort, field, std::to_string(*field.min_length));
      // The server's maximum can only lower our own limit: one above MAX_ELICITATION_STRING, or
      // none at all, gives MAX_ELICITATION_STRING.
      const std::size_t longest = std::min(field.max_length.value_or(MAX_ELICITATION_STRING), MAX_ELICITATION_STRING);
      if (length > longest) return problem(Problem::TooLong, field, std::to_string(longest));
      if (!matches_elicitation_format(field.format, text)) return problem(Problem::BadFormat, field, field.format);
      return std::nullopt;
    }
    case Kind::Number:
    case Kind::Integer: {
      if (!value.is_number()) return problem(Problem::WrongType, field);
      const double number = value.get<double>();
      if (!std::isfinite(number)) return problem(Problem::WrongType, field);
      // A whole number stored as a float is still an integer: 3.0 passes and 3.5 does not.
      if (field.kind == Kind::Integer && (value.is_number_float() && std::floor(number) != number))
        return problem(Problem::NotInteger, field);
      if (field.minimum && number < *field.minimum) return problem(Problem::BelowMinimum, field, elicitation_number_text(*field.minimum));
      if (field.maximum && number > *field.maximum) return problem(Problem::AboveMaximum, field, elicitation_number_text(*field.maximum));
      return std::nullopt;
    }
    case Kind::Boolean:
      if (!value.is_boolean()) return problem(Problem::WrongType, field);
      return std::nullopt;
    case Kind::Choice: {
      if (!value.is_string()) return problem(Problem::WrongType, field);
      for (const auto& c : field.choices)
        if (c.value == value.get_ref<const std::string&>()) return std::nullopt;
      return problem(Problem::NotAChoice, field);
    }
    case Kind::MultiChoice: {
      if (!value.is_array()) return problem(Problem::WrongType, field);
      std::set<std::string> picked;
      for (const auto& item : value) {
        if (!item.is_string()) return problem(Problem::WrongType, field);
        bool known = false;
        for (const auto& c : field.choices) known = known || c.value == item.get_ref<const std::string&>();
        if (!known) return problem(Problem::NotAChoice, field);
        // A repeated choice is refused, not merged, so picked.size() below is also the number of
        // entries in the answer.
        if (!picked.insert(item.get<std::string>()).second) return problem(Problem::Repeated, field);
      }
      if (field.min_items && picked.size() < *field.min_items) return problem(Problem::TooFewItems, field, std::to_string(*field.min_items));
      if (field.max_items && picked.size() > *field.max_items) return problem(Problem::TooManyItems, field, std::to_string(*field.max_items));
      return std::nullopt;
    }
  }
  return problem(Problem::WrongType, field);
}

// Gives the first problem only. Values are checked before missing fields, so an answer with both
// faults reports the bad value.
std::optional<ElicitationProblem> check_elicitation_answer(const ElicitationForm& form, const Json& content) {
  // The empty field name marks a problem with the answer as a whole; describe_elicitation_problem
  // relies on it.
  if (!content.is_object()) return ElicitationProblem{Problem::WrongType, "", ""};
  for (const auto& [name, value] : content.items()) {
    const ElicitationField* found = nullptr;
    for (const auto& f : form.fields)
      if (f.name == name) found = &f;
    // Fields the form does not have are refused, not ignored, so nothing the server did not ask
    // for passes.
    if (!found) return ElicitationProblem{Problem::Unknown, name, ""};
    if (auto p = check_elicitation_value(*found, value)) return p;
  }
  for (const auto& f : form.fields)
    if (f.required && !content.contains(f.name)) return problem(Problem::Missing, f);
  return std::nullopt;
}

std::string describe_elicitation_problem(const ElicitationForm& form, const ElicitationProblem& p) {
  // Stays the raw name if the form has no such field, which is the case for Unknown.
  std::string title = p.field;
  for (const auto& f : form.fields)
    if (f.name == p.field) title = f.title;
  // Must come before the switch, which would otherwise speak of a field named ''. A form read from
  // a schema has no field with an empty name, so the two cases cannot be mixed up.
  if (p.field.empty() && p.kind == Problem::WrongType) return "the answer is not an object";
  const std::string who = named_field(title);
  switch (p.kind) {
    case Problem::Unknown: return "the form has no field " + who;
    case Problem::Missing: return who + " is required";
    case Problem::WrongType: return who + " has a value of the wrong type";
    case Problem::TooShort: return who + " needs at least " + p.bound + " characters";
    case Problem::TooLong: return who + " takes at most " + p.bound + " characters";
    case Problem::BelowMinimum: return who + " must be at least " + p.bound;
    case Problem::AboveMaximum: return who + " must be at most " + p.bound;
    case Problem::NotInteger: return who + " must be a whole number";
    case Problem::NotAChoice: return who + " must be one of its choices";
    case Problem::Repeated: return who + " has a choice picked twice";
    case Problem::TooFewItems: return who + " needs at least " + p.bound + " choices";
    case Problem::TooManyItems: return who + " takes at most " + p.bound + " choices";
    // Here the bound is the format's name, giving for example "'Contact' is not a valid email".
    case Problem::BadFormat: return who + " is not a valid " + p.bound;
  }
  return who + " is not valid";
}

}  // namespace korvex
