/*
 * Builds a modal form from the fields of an ElicitationForm, reads what the person entered back as
 * JSON and accepts it only once the form's checks pass. The constructor makes one row per field,
 * holding its editor and a hidden problem label, and _value later turns a row into a JSON value or
 * "unanswered". Accept goes through _on_accept, which checks the rows, marks the bad ones and
 * calls _finish with the content; Decline and Cancel call _finish directly with an empty object.
 * _finish stores the reply before done() closes the dialog, and the _finished flag set there makes
 * later attempts to end it do nothing.
 */
#include "gui/widgets/elicitation_dialog.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "common/text.h"
#include "gui/accessible.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/permission_dialog.h"

namespace korvex {

namespace {
// Both heights are unscaled; they pass through scaled_px where they are used.
constexpr int MESSAGE_MAX_HEIGHT = 200;
constexpr int FORM_MAX_HEIGHT = 420;

using Kind = ElicitationField::Kind;
using Problem = ElicitationProblem::Kind;

// Returns a translation key, not text, so callers run it through tr. A null result means the
// format is absent or has no hint, and callers must test for it first.
const char* format_hint_key(const std::string& format) {
  if (format == "email") return "elicitation_hint_email";
  if (format == "uri") return "elicitation_hint_uri";
  if (format == "date") return "elicitation_hint_date";
  if (format == "date-time") return "elicitation_hint_date_time";
  return nullptr;
}

// The server's texts as the permission dialog shows its action: hidden and direction-changing
// characters as visible escapes, so that a title cannot pass for another.
QString server_text(const std::string& text) { return qstr(visible_text(text)); }

// The star is added after the title has been escaped, so a required field titled "Email" shows as
// "Email *".
QString label_text(const ElicitationField& field) {
  return server_text(field.title) + (field.required ? QStringLiteral(" *") : QString());
}

// What a screen reader says of a field beside its name: the server's description, whether it
// must be answered, and the form its text takes.
QString accessible_description(const ElicitationField& field) {
  // Parts that don't apply are left out before joining, so no stray separators appear; a field
  // with no description, not required and without a known format gives an empty string.
  QStringList parts;
  if (!field.description.empty()) parts << server_text(field.description);
  if (field.required) parts << korvex::tr("elicitation_required");
  if (const char* hint = format_hint_key(field.format)) parts << korvex::tr(hint);
  return parts.join(QStringLiteral(". "));
}

// Gives nullopt for blank text and for text that is no finite number; _value rules out blank text
// beforehand, so there a nullopt means the input was malformed. A fraction typed into an integer
// field still comes back as a double: "2,5" becomes "2.5", strtoll stops at the dot, strtod yields
// 2.5, and judging it is left to check_elicitation_value.
std::optional<Json> parse_number(const QString& typed, bool integer) {
  std::string text = trim(sstr(typed));
  for (auto& ch : text)
    if (ch == ',') ch = '.';  // the decimal comma of many languages
  if (text.empty()) return std::nullopt;
  // The strto functions set errno on a range error but don't clear it on success, so a stale value
  // would reject good input.
  errno = 0;
  char* end = nullptr;
  if (integer) {
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end && *end == '\0' && errno == 0) return Json(v);
  }
  // errno is not cleared again after strtoll: an integer too large for long long leaves ERANGE
  // there, so the test below refuses it instead of returning a rounded double. The isfinite test
  // stops "inf" and "nan", which strtod reads as numbers.
  const double d = std::strtod(text.c_str(), &end);
  if (!end || *end != '\0' || errno != 0 || !std::isfinite(d)) return std::nullopt;
  return Json(d);
}

// Serves both to prefill a line edit and to find a combo entry by its data. Integers go through
// dump() to keep their exact digits; a value that is neither string nor number gives an empty
// string.
QString value_text(const Json& value) {
  if (value.is_string()) return qstr(value.get_ref<const std::string&>());
  if (value.is_number_integer()) return QString::fromStdString(value.dump());
  if (value.is_number()) return qstr(elicitation_number_text(value.get<double>()));
  return {};
}
}  // namespace

QString ElicitationDialog::problem_text(const ElicitationField& field, const ElicitationProblem& p) {
  const TrValues bound = {{QStringLiteral("bound"), qstr(p.bound)}};
  // A wrong type is worded by what the field expects, and the limit problems put p.bound into
  // their text. The return after the switch covers a kind that no case handles.
  switch (p.kind) {
    case Problem::Missing: return korvex::tr("elicitation_problem_missing");
    case Problem::WrongType:
      return korvex::tr(field.kind == Kind::Integer  ? "elicitation_problem_integer"
                        : field.kind == Kind::Number ? "elicitation_problem_number"
                                                     : "elicitation_problem_invalid");
    case Problem::NotInteger: return korvex::tr("elicitation_problem_integer");
    case Problem::TooShort: return korvex::tr("elicitation_problem_too_short", bound);
    case Problem::TooLong: return korvex::tr("elicitation_problem_too_long", bound);
    case Problem::BelowMinimum: return korvex::tr("elicitation_problem_minimum", bound);
    case Problem::AboveMaximum: return korvex::tr("elicitation_problem_maximum", bound);
    case Problem::TooFewItems: return korvex::tr("elicitation_problem_few", bound);
    case Problem::TooManyItems: return korvex::tr("elicitation_problem_many", bound);
    case Problem::BadFormat:
      // The example shown is the same hint the field has as its placeholder; a format without a
      // hint gets the general message.
      if (const char* hint = format_hint_key(field.format))
        return korvex::tr("elicitation_problem_format", {{QStringLiteral("example"), korvex::tr(hint)}});
      return korvex::tr("elicitation_problem_invalid");
    case Problem::NotAChoice:
    case Problem::Repeated:
    case Problem::Unknown: return korvex::tr("elicitation_problem_invalid");
  }
  return korvex::tr("elicitation_problem_invalid");
}

ElicitationDialog::ElicitationDialog(const std::string& server, const std::string& message, ElicitationForm form,
                                     QWidget* parent)
    : QDialog(parent), _server(server), _form(std::move(form)) {
  // Escape, the window's close button or the host's limit: the person did not answer.
  _reply.action = ElicitationReply::Action::Cancel;
  const ThemeColors& c = get_theme_manager().colors();
  setWindowTitle(korvex::tr("elicitation_title"));
  setModal(true);
  // setModal by itself would make the dialog application modal; this narrows the blocking to the
  // parent's window.
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(scaled_px(450));

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(scaled_px(12));

  // Who asks comes first and is the program's text: the server's own words follow, shown
  // literally, so a message cannot pose as the program.
  auto* from = new QLabel(korvex::tr("elicitation_from", {{QStringLiteral("server"), qstr(visible_text(server))}}), this);
  from->setObjectName(QStringLiteral("elicitation_from"));
  from->setWordWrap(true);
  from->setTextFormat(Qt::PlainText);
  from->setStyleSheet(QStringLiteral("font-weight: bold;"));
  layout->addWidget(from);

  const QString view_style = QStringLiteral("QTextEdit { background: transparent; border: none; color: %1; }");
  auto* shown = new LiteralTextView(literal_rich_text(qstr(visible_text(message))), scaled_px(MESSAGE_MAX_HEIGHT), this);
  shown->setObjectName(QStringLiteral("elicitation_message"));
  shown->setStyleSheet(view_style.arg(c.text_primary));
  set_accessible_key(shown, "elicitation_message");
  layout->addWidget(shown);

  // Has no parent yet: the scroll area takes ownership further down, or the widget is deleted when
  // the form has no fields.
  auto* fields = new QWidget;
  auto* fields_layout = new QVBoxLayout(fields);
  fields_layout->setContentsMargins(0, 0, scaled_px(6), 0);
  fields_layout->setSpacing(scaled_px(4));
  const QString muted = QStringLiteral("color: %1;").arg(c.text_muted);
  const QString problem_style = QStringLiteral("color: %1;").arg(c.error);
  _rows.reserve(_form.fields.size());
  for (const auto& field : _form.fields) {
    // The row points into _form.fields, so that vector must not change while the rows exist. The
    // loop runs over the member because the form parameter has been moved from.
    Row row{&field};
    const QString name = label_text(field);
    const QString description = accessible_description(field);
    QLabel* label = nullptr;
    // A check box and a group box carry the name themselves, so a separate label would show it
    // twice.
    if (field.kind != Kind::Boolean && field.kind != Kind::MultiChoice) {
      label = new QLabel(name, fields);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      fields_layout->addWidget(label);
    }
    QWidget* editor = nullptr;
    switch (field.kind) {
      case Kind::String:
      case Kind::Number:
      case Kind::Integer: {
        row.line = new QLineEdit(fields);
        if (field.default_value) row.line->setText(value_text(*field.default_value));
        if (const char* hint = format_hint_key(field.format)) row.line->setPlaceholderText(korvex::tr(hint));
        if (field.kind == Kind::String)
          row.line->setMaxLength(static_cast<int>(std::min(field.max_length.value_or(MAX_ELICITATION_STRING), MAX_ELICITATION_STRING)));
        editor = row.line;
        break;
      }
      case Kind::Boolean: {
        row.check = new QCheckBox(name, fields);
        // The type is tested before get<bool>(), so a default that is not a boolean leaves the box
        // unchecked.
        row.check->setChecked(field.default_value && field.default_value->is_boolean() && field.default_value->get<bool>());
        editor = row.check;
        break;
      }
      case Kind::Choice: {
        row.combo = new QComboBox(fields);
        // Without a default nothing is chosen for the person: they pick, or leave it unanswered.
        if (!field.default_value || !field.required) row.combo->addItem(korvex::tr("elicitation_no_choice"), QVariant());
        // The title is escaped for display while the item's data keeps the raw value, which is
        // what _value puts in the answer.
        for (const auto& choice : field.choices) row.combo->addItem(server_text(choice.title), qstr(choice.value));
        // findData counts the "no choice" entry too, so the index fits with or without it. A
        // default that matches no choice gives -1, which selects nothing and reads as unanswered.
        if (field.default_value) row.combo->setCurrentIndex(row.combo->findData(value_text(*field.default_value)));
        editor = row.combo;
        break;
      }
      case Kind::MultiChoice: {
        auto* group = new QGroupBox(name, fields);
        auto* group_layout = new QVBoxLayout(group);
        for (const auto& choice : field.choices) {
          auto* option = new QCheckBox(server_text(choice.title), group);
          // The raw value travels with the check box, and _value reads it back from this property.
          option->setProperty("choice", qstr(choice.value));
          // The "or" keeps an earlier match: with defaults ["a", "b"], option "a" is checked by
          // the first and would be unchecked again by the second without it.
          if (field.default_value)
            for (const auto& v : *field.default_value) option->setChecked(option->isChecked() || v == choice.value);
          option->setAccessibleName(server_text(choice.title));
          option->setAccessibleDescription(server_text(field.title));
          group_layout->addWidget(option);
          row.options.push_back(option);
        }
        row.group = group;
        editor = group;
        break;
      }
    }
    editor->setObjectName(QStringLiteral("elicitation_field_") + qstr(field.name));
    // The star is for the eye; a screen reader hears "required" in the description instead.
    editor->setAccessibleName(server_text(field.title));
    editor->setAccessibleDescription(description);
    // Lets a mnemonic in the label move the focus to the editor.
    if (label) label->setBuddy(editor);
    fields_layout->addWidget(editor);
    if (!field.description.empty()) {
      auto* hint = new QLabel(server_text(field.description), fields);
      hint->setTextFormat(Qt::PlainText);
      hint->setWordWrap(true);
      hint->setStyleSheet(muted);
      fields_layout->addWidget(hint);
    }
    row.problem = new QLabel(fields);
    row.problem->setObjectName(QStringLiteral("elicitation_problem_") + qstr(field.name));
    row.problem->setTextFormat(Qt::PlainText);
    row.problem->setWordWrap(true);
    row.problem->setStyleSheet(problem_style);
    row.problem->hide();
    fields_layout->addWidget(row.problem);
    fields_layout->addSpacing(scaled_px(6));
    _rows.push_back(row);
  }
  fields_layout->addStretch(1);
  if (!_form.fields.empty()) {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("elicitation_fields"));
    scroll->setWidget(fields);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(scaled_px(FORM_MAX_HEIGHT));
    // A short form gets its full height without scrolling; a tall one has minimum and maximum both
    // at the cap and scrolls inside it.
    scroll->setMinimumHeight(std::min(fields->sizeHint().height(), scaled_px(FORM_MAX_HEIGHT)));
    set_accessible_key(scroll, "elicitation_fields");
    layout->addWidget(scroll);
  } else {
    delete fields;
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(scaled_px(8));
  _accept = new QPushButton(korvex::tr("elicitation_accept"), this);
  _decline = new QPushButton(korvex::tr("elicitation_decline"), this);
  _cancel = new QPushButton(korvex::tr("elicitation_cancel"), this);
  const QString focus_ring = QStringLiteral("QPushButton:focus { border: 2px solid %1; }").arg(c.highlight);
  const std::pair<QPushButton*, const char*> keyed[] = {
      {_accept, "elicitation_accept"}, {_decline, "elicitation_decline"}, {_cancel, "elicitation_cancel"}};
  buttons->addStretch(1);
  for (const auto& [button, key] : keyed) {
    button->setStyleSheet(focus_ring);
    // With autoDefault on, a button would become the default on taking focus; switched off, Accept
    // stays the button that Enter in a text field triggers.
    button->setAutoDefault(false);
    set_accessible_key(button, key);
    buttons->addWidget(button);
  }
  layout->addLayout(buttons);
  _accept->setDefault(true);

  connect(_accept, &QPushButton::clicked, this, &ElicitationDialog::_on_accept);
  connect(_decline, &QPushButton::clicked, this, [this] { _finish(ElicitationReply::Action::Decline, Json::object()); });
  connect(_cancel, &QPushButton::clicked, this, [this] { _finish(ElicitationReply::Action::Cancel, Json::object()); });
  // A multiple choice row hands the focus to its first check box, since a group box that is not
  // checkable takes no keyboard focus itself.
  if (!_rows.empty())
    (_rows.front().group ? static_cast<QWidget*>(_rows.front().options.front()) : editor(_form.fields.front().name))->setFocus();
  else
    _accept->setFocus();
}

// Returns null for an unknown name. For a multiple choice field the result is the group box, so
// callers that set the focus must pick one of its options instead.
QWidget* ElicitationDialog::editor(const std::string& field) const {
  for (const auto& row : _rows)
    if (row.field->name == field) {
      if (row.line) return row.line;
      if (row.check) return row.check;
      if (row.combo) return row.combo;
      return row.group;
    }
  return nullptr;
}

QLabel* ElicitationDialog::problem_label(const std::string& field) const {
  for (const auto& row : _rows)
    if (row.field->name == field) return row.problem;
  return nullptr;
}

// Three outcomes: a value, nullopt with `problem` untouched for an unanswered field, or nullopt
// with `problem` set for text that is no number. Callers must look at `problem` before treating
// nullopt as missing.
std::optional<Json> ElicitationDialog::_value(const Row& row, std::optional<ElicitationProblem>& problem) const {
  const ElicitationField& field = *row.field;
  // A check box has no unanswered state: left alone it answers false, so a required boolean is not
  // reported as missing.
  if (row.check) return Json(row.check->isChecked());
  if (row.combo) {
    const QVariant value = row.combo->currentData();
    if (!value.isValid()) return std::nullopt;  // "not chosen"
    return Json(sstr(value.toString()));
  }
  if (row.group) {
    Json picked = Json::array();
    for (auto* option : row.options)
      if (option->isChecked()) picked.push_back(sstr(option->property("choice").toString()));
    // An empty selection counts as unanswered only when the field is optional and sets no minimum.
    // Otherwise the empty array is returned, so that check_elicitation_value can judge it.
    if (picked.empty() && !field.required && !field.min_items) return std::nullopt;
    return picked;
  }
  const QString text = row.line->text();
  if (field.kind == Kind::String) {
    // Text is passed on untrimmed, so a lone space is an answer here, while in a number field it
    // counts as blank.
    if (text.isEmpty()) return std::nullopt;
    return Json(sstr(text));
  }
  if (text.trimmed().isEmpty()) return std::nullopt;
  auto number = parse_number(text, field.kind == Kind::Integer);
  if (!number) problem = ElicitationProblem{field.kind == Kind::Integer ? Problem::NotInteger : Problem::WrongType, field.name, ""};
  return number;
}

// Reads the answer without touching the widgets. The content holds just the fields that passed,
// and the problem is the first in row order; the whole form is checked only when no single field
// failed. The checks per field mirror those in _on_accept, so a change to one belongs in the
// other.
std::pair<Json, std::optional<ElicitationProblem>> ElicitationDialog::current_answer() const {
  Json content = Json::object();
  std::optional<ElicitationProblem> first;
  for (const auto& row : _rows) {
    std::optional<ElicitationProblem> problem;
    const auto value = _value(row, problem);
    if (!problem && value) problem = check_elicitation_value(*row.field, *value);
    if (!problem && !value && row.field->required) problem = ElicitationProblem{Problem::Missing, row.field->name, ""};
    if (value && !problem) content[row.field->name] = *value;
    if (problem && !first) first = problem;
  }
  if (!first) first = check_elicitation_answer(_form, content);
  return {content, first};
}

void ElicitationDialog::_on_accept() {
  if (_finished) return;
  QWidget* first_bad = nullptr;
  Json content = Json::object();
  // The loop goes on after a bad field, so one press marks all of them, while the focus later goes
  // to the first.
  for (auto& row : _rows) {
    std::optional<ElicitationProblem> problem;
    const auto value = _value(row, problem);
    if (!problem && value) problem = check_elicitation_value(*row.field, *value);
    if (!problem && !value && row.field->required) problem = ElicitationProblem{Problem::Missing, row.field->name, ""};
    if (problem) {
      row.problem->setText(problem_text(*row.field, *problem));
      row.problem->show();
      QWidget* where = editor(row.field->name);
      // The problem is put before the usual description, so a screen reader says it first. Final
      // dots are cut because ". " follows when there is more to say; "Too long." would otherwise
      // be read with two.
      QString said = row.problem->text();
      while (said.endsWith(QLatin1Char('.'))) said.chop(1);
      const QString rest = accessible_description(*row.field);
      where->setAccessibleDescription(rest.isEmpty() ? said : said + QStringLiteral(". ") + rest);
      if (!first_bad) first_bad = row.group ? row.options.front() : where;
    } else {
      row.problem->hide();
      // Takes back the problem text that an earlier attempt may have put into the description.
      editor(row.field->name)->setAccessibleDescription(accessible_description(*row.field));
      if (value) content[row.field->name] = *value;
    }
  }
  // Whatever the fields say, only an answer the form allows leaves the dialog.
  if (first_bad || check_elicitation_answer(_form, content)) {
    if (first_bad) first_bad->setFocus(Qt::OtherFocusReason);
    return;
  }
  _finish(ElicitationReply::Action::Accept, std::move(content));
}

// The reply must be complete before done(), which ends the dialog and notifies whoever waits for
// it. _finished is left for done() to set, since setting it here would make done() return at once
// and the dialog stay open.
void ElicitationDialog::_finish(ElicitationReply::Action action, Json content) {
  if (_finished) return;
  _reply.action = action;
  _reply.content = std::move(content);
  done(action == ElicitationReply::Action::Accept ? QDialog::Accepted : QDialog::Rejected);
}

// Escape and the close button arrive here through QDialog's reject() without passing _finish, so
// the reply keeps the Cancel set in the constructor. The flag goes up before the base call, so
// anything that call triggers cannot end the dialog a second time.
void ElicitationDialog::done(int result) {
  if (_finished) return;
  _finished = true;
  QDialog::done(result);
}

}  // namespace korvex
