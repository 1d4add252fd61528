#pragma once
// The interface texts in English and Russian, the one language in force for the process,
// and the notification of widgets when it changes.
#include <map>
#include <string>
#include <vector>

#include <QString>

#include "gui/weak_receivers.h"

namespace korvex {

class LocalSettings;

// The interface languages in cycling order, and their short symbols.
extern const std::vector<std::string> LANGUAGES;
extern const std::map<std::string, QString> LANGUAGE_SYMBOLS;

// Named placeholder values: {"count", "3"} fills "{count}".
using TrValues = std::map<QString, QString>;

// language code -> (text key -> text)
using TranslationTable = std::map<std::string, std::map<std::string, QString>>;
const TranslationTable& translations();
// The keys in table order (the same for every language).
const std::vector<std::string>& translation_keys();

// Counted texts: language code -> (text key -> (CLDR plural category -> text)). The table
// above holds each counted key's "other" form; this one its other forms. tr() picks among them
// by the value given as "count".
using PluralForms = std::map<std::string, std::map<std::string, std::map<std::string, QString>>>;
const PluralForms& plural_forms();

// The CLDR plural category ("zero", "one", "two", "few", "many" or "other") of a number in a
// language, by the language's own rule (ICU): "21" is "one" in Russian, "1.5" and "1.0" are
// "other" in both languages (the digits shown count, not only the value). Text that is not a
// plain decimal number ("-12", "3.25") is "other".
std::string plural_category(const std::string& language, const QString& number);

// Every category the language's rule can give, as plural_category spells them.
std::vector<std::string> plural_categories(const std::string& language);

// language code -> phrases, read once from gui/phrases.json in the data folder. A missing or
// damaged file gives empty tables (tr_random then says "...").
using PhraseTable = std::map<std::string, std::vector<QString>>;
const PhraseTable& thinking_phrases();
const PhraseTable& working_phrases();

class TranslationManager : public ChangeNotifier {
 public:
  explicit TranslationManager(LocalSettings* settings = nullptr);

  const std::string& language() const { return _language; }
  QString symbol() const;
  // A counted key takes the form that the value of "count" calls for.
  QString get(const std::string& key, const TrValues& values = {}) const;
  void set_language(const std::string& code);
  void cycle_language();


  bool has_settings() const { return _settings != nullptr; }
  void attach_settings(LocalSettings* settings);  // loads the stored language, no notification

 private:
  void _load();
  void _changed();

  LocalSettings* _settings = nullptr;
  std::string _language = "en";
};

// The shared manager: created on first use; a later call with a store attaches it when the
// manager has none yet.
TranslationManager& get_translation_manager(LocalSettings* settings = nullptr);

// The text of `key` in the current language with the placeholders filled; for a counted key,
// in the plural form of the "count" value. A missing key gives the key; a placeholder without
// a value leaves the whole text unfilled.
QString tr(const std::string& key, const TrValues& values = {});

// One phrase of the current language, at random.
QString tr_random(const PhraseTable& table);

// Fills {name} placeholders; the whole text stays as written when any has no value.
QString fill_placeholders(const QString& text, const TrValues& values);

}  // namespace korvex
