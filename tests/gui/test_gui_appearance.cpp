// Translations, themes and scale: the shared managers, their settings-store memory and the
// weak receiver lists, checked with real widgets in an offscreen QApplication.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "config/local_settings.h"
#include "gui/accessible.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "support/test_util.h"
#include "reset_appearance.h"

namespace korvex {
namespace {

// Returns the distinct brace names in a text, braces included, so two texts compare equal whatever
// the order or repetition of their placeholders. "{old_tokens} → {count}" gives "{count}" and
// "{old_tokens}"; a name with a digit, such as "{a1}", does not match and is left out.
std::set<QString> placeholders_of(const QString& text) {
  static const QRegularExpression re(QStringLiteral("\\{[A-Za-z_]+\\}"));
  std::set<QString> out;
  for (auto it = re.globalMatch(text); it.hasNext();) out.insert(it.next().captured());
  return out;
}

// Every test starts from English, light, 100 % on the shared managers.
class Appearance : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_appearance();
  }
  // The managers are shared by the whole process, so the reset runs again after the test to keep
  // its language, theme and scale from reaching the next one. The locals of a test body are
  // already gone at this point, so callbacks tied to them must have lapsed before the reset
  // changes anything.
  void TearDown() override { SetUp(); }
  // googletest builds a new fixture object for each test, so each one gets its own directory and
  // no settings file until something writes it.
  std::string settings_path() const { return dir.filePath("settings.json").toStdString(); }
  QTemporaryDir dir;
};

TEST_F(Appearance, BothLanguagesCarryTheSameKeysAndPlaceholders) {
  const TranslationTable& all = translations();
  ASSERT_EQ(all.size(), LANGUAGES.size());
  const auto& en = all.at("en");
  const auto& ru = all.at("ru");
  ASSERT_EQ(translation_keys().size(), en.size());
  for (const std::string& key : translation_keys()) {
    // This has to be an ASSERT: the at() calls below throw on a missing key, while ASSERT_TRUE
    // leaves the test and names the key.
    ASSERT_TRUE(en.count(key) && ru.count(key)) << key;
    EXPECT_EQ(placeholders_of(en.at(key)), placeholders_of(ru.at(key))) << key;
    EXPECT_FALSE(ru.at(key).isEmpty()) << key;
  }
  EXPECT_EQ(en.at("login_title"), QString::fromUtf8("Korvex — Login"));
  EXPECT_EQ(ru.at("theme_dark"), QString::fromUtf8("Тёмная"));
  EXPECT_EQ(en.at("error_config_message"), QStringLiteral("Configuration error:\n\n{error}"));
  // The key hint carries one link to the key page, coloured by the caller.
  const QString hint = en.at("login_key_hint");
  // The hint is checked as a start, a middle and an end, which leaves the host of the link open.
  // {link_color} is also an ordinary placeholder, so the loop above has already required it in the
  // Russian text.
  EXPECT_TRUE(hint.startsWith(QStringLiteral("You can create an API key at <a href=\""))) << hint.toStdString();
  EXPECT_TRUE(hint.contains(QStringLiteral("/keys\" style=\"color: {link_color};\">"))) << hint.toStdString();
  EXPECT_TRUE(hint.endsWith(QStringLiteral("/keys</a>"))) << hint.toStdString();
}

TEST_F(Appearance, TrFillsNamedPlaceholdersOrLeavesTheTextAsWritten) {
  struct Case {
    std::string language, key;
    TrValues values;
    QString expected;
  };
  // Filling is a single pass: with name = "{count}" and count = "3" the result is "Welcome,
  // {count}!", because inserted text is not searched again. A placeholder without a value stays in
  // braces, a value without a placeholder is ignored, and an unknown key comes back as its own
  // name.
  const std::vector<Case> cases = {
      {"en", "login_welcome", {}, QStringLiteral("Welcome, {name}!")},
      {"en", "login_welcome", {{"name", "Ann"}}, QStringLiteral("Welcome, Ann!")},
      {"en", "login_welcome", {{"count", "3"}}, QStringLiteral("Welcome, {name}!")},
      {"en", "login_welcome", {{"name", "{count}"}, {"count", "3"}}, QStringLiteral("Welcome, {count}!")},
      {"ru", "tools_collapsed", {{"count", "3"}}, QString::fromUtf8("Инструменты (3 сообщения)")},
      {"ru", "no_such_key", {{"count", "3"}}, QStringLiteral("no_such_key")},
      {"en", "no_such_key", {}, QStringLiteral("no_such_key")},
      {"ru", "settings_theme", {}, QString::fromUtf8("Тема")},
  };
  for (const Case& c : cases) {
    // tr() takes no language argument; it reads the shared manager, so the language has to be set
    // before each call.
    get_translation_manager().set_language(c.language);
    EXPECT_EQ(tr(c.key, c.values), c.expected) << c.language << " " << c.key;
  }
}

// Counted texts take the form the language's plural rule calls for, decimals included.
TEST_F(Appearance, CountedTextsFollowThePluralRulesOfTheLanguage) {
  struct Case {
    const char* count;
    const char* en;
    const char* ru;
  };
  // In Russian the last digit chooses the form unless the last two digits are 11 to 14: 21 and 101
  // take the form for one, while 11 and 111 take the same form as 5. 22 goes with 2, and fractions
  // have a form of their own that is spelled here like the one for 2.
  const std::vector<Case> tools = {
      {"0", "Tools (0 messages)", "Инструменты (0 сообщений)"},
      {"1", "Tools (1 message)", "Инструменты (1 сообщение)"},
      {"2", "Tools (2 messages)", "Инструменты (2 сообщения)"},
      {"5", "Tools (5 messages)", "Инструменты (5 сообщений)"},
      {"11", "Tools (11 messages)", "Инструменты (11 сообщений)"},
      {"21", "Tools (21 messages)", "Инструменты (21 сообщение)"},
      {"22", "Tools (22 messages)", "Инструменты (22 сообщения)"},
      {"25", "Tools (25 messages)", "Инструменты (25 сообщений)"},
      {"101", "Tools (101 messages)", "Инструменты (101 сообщение)"},
      {"111", "Tools (111 messages)", "Инструменты (111 сообщений)"},
      {"1.5", "Tools (1.5 messages)", "Инструменты (1.5 сообщения)"},
      {"1.0", "Tools (1.0 messages)", "Инструменты (1.0 сообщения)"},  // the shown digits count
      {"1,5", "Tools (1,5 messages)", "Инструменты (1,5 сообщения)"},
      {"many", "Tools (many messages)", "Инструменты (many сообщения)"},  // not a number: "other"
  };
  // The collapsed and expanded titles must read the same, so a single table of expected texts
  // serves both keys.
  for (const char* key : {"tools_collapsed", "tools_expanded"}) {
    for (const Case& c : tools) {
      get_translation_manager().set_language("en");
      EXPECT_EQ(tr(key, {{"count", c.count}}), QString::fromUtf8(c.en)) << key << " " << c.count;
      get_translation_manager().set_language("ru");
      EXPECT_EQ(tr(key, {{"count", c.count}}), QString::fromUtf8(c.ru)) << key << " " << c.count;
    }
  }
  const std::vector<Case> files = {
      {"1", "Maximum 1 file allowed", "Максимум 1 файл"},
      {"3", "Maximum 3 files allowed", "Максимум 3 файла"},
      {"10", "Maximum 10 files allowed", "Максимум 10 файлов"},
      {"21", "Maximum 21 files allowed", "Максимум 21 файл"},
  };
  // The form follows {count} and not the other number: old_tokens stays at 900 throughout, yet the
  // noun changes from "token" to "tokens" with the count alone.
  const std::vector<Case> tokens = {
      {"1", "Compacted: 900 → 1 token", "Сжато: 900 → 1 токен"},
      {"2", "Compacted: 900 → 2 tokens", "Сжато: 900 → 2 токена"},
      {"25", "Compacted: 900 → 25 tokens", "Сжато: 900 → 25 токенов"},
      {"101", "Compacted: 900 → 101 tokens", "Сжато: 900 → 101 токен"},
      {"1.5", "Compacted: 900 → 1.5 tokens", "Сжато: 900 → 1.5 токена"},
  };
  // std::pair deduces const char* for both literals despite their different lengths, which gives
  // the two elements one type and lets them share a braced list.
  for (const auto& [key, cases] : {std::pair{"attachment_limit_reached", files}, std::pair{"compacted", tokens}}) {
    for (const Case& c : cases) {
      // The attachment text has no {old_tokens}, so the extra value has no effect there and one
      // set of values suits both keys.
      const TrValues values = {{"count", c.count}, {"old_tokens", "900"}};
      get_translation_manager().set_language("en");
      EXPECT_EQ(tr(key, values), QString::fromUtf8(c.en)) << key << " " << c.count;
      // Russian stays selected after the last pass, and the check that follows the loops depends
      // on it.
      get_translation_manager().set_language("ru");
      EXPECT_EQ(tr(key, values), QString::fromUtf8(c.ru)) << key << " " << c.count;
    }
  }
  // Without a count a counted key reads as written, braces and all, as every key does.
  EXPECT_EQ(tr("compacted", {{"old_tokens", "900"}}), QString::fromUtf8("Сжато: {old_tokens} → {count} токена"));
}

// Ties three sources together: the categories a language's rule can yield, the forms stored for
// each counted key, and the plain text in the translation table. A new counted key needs a form
// for each category in both languages, or the set comparison below fails.
TEST_F(Appearance, EveryCountedKeyHasAFormForEachCategoryOfTheRule) {
  const std::vector<std::string> en_rule = plural_categories("en");
  EXPECT_EQ(std::set<std::string>(en_rule.begin(), en_rule.end()), (std::set<std::string>{"one", "other"}));
  const std::vector<std::string> ru_rule = plural_categories("ru");
  EXPECT_EQ(std::set<std::string>(ru_rule.begin(), ru_rule.end()), (std::set<std::string>{"one", "few", "many", "other"}));
  const PluralForms& forms = plural_forms();
  ASSERT_EQ(forms.size(), LANGUAGES.size());
  ASSERT_TRUE(forms.at("en").count("tools_collapsed"));
  for (const std::string& language : LANGUAGES) {
    const std::vector<std::string> rule = plural_categories(language);
    // Comparing sizes with English catches a key that is counted in one language and plain in the
    // other.
    EXPECT_EQ(forms.at(language).size(), forms.at("en").size()) << language;
    for (const auto& [key, by_category] : forms.at(language)) {
      std::set<std::string> categories;
      for (const auto& [category, text] : by_category) {
        categories.insert(category);
        EXPECT_TRUE(text.contains(QStringLiteral("{count}"))) << language << " " << key << " " << category;
        // Every form names the same placeholders as the table's own text.
        EXPECT_EQ(placeholders_of(text), placeholders_of(translations().at(language).at(key))) << key;
      }
      // Set equality works in both directions: a missing category fails, and so does a form under
      // a category the rule never yields.
      EXPECT_EQ(categories, std::set<std::string>(rule.begin(), rule.end())) << language << " " << key;
      // The table's own text must be the "other" form. This is why a counted key used without a
      // count reads "{count} токена" in the test above.
      EXPECT_EQ(translations().at(language).at(key), by_category.at("other")) << key;
    }
  }
  // Texts that are not a plain number, and languages without a rule of their own, give "other".
  for (const char* number : {"", "-", "1e3", "0x10", " 1", "1\n", "1 000", "١", "99999999999999999999"})
    EXPECT_EQ(plural_category("ru", QString::fromUtf8(number)), "other") << number;
  // The sign plays no part in the choice: -21 is treated as 21, which ends in 1 but not in 11,
  // hence "one".
  EXPECT_EQ(plural_category("ru", QStringLiteral("-21")), "one");
  EXPECT_EQ(plural_category("xx", QStringLiteral("1")), "other");  // the root rule knows one form
}

TEST_F(Appearance, PhraseListsAreFullDistinctAndStartWithTheBusyTexts) {
  for (const auto* table : {&thinking_phrases(), &working_phrases()}) {
    for (const std::string& code : LANGUAGES) {
      // Stops the test on a missing language, since at() on the next line would throw.
      ASSERT_TRUE(table->count(code)) << code;
      const auto& list = table->at(code);
      EXPECT_EQ(list.size(), 100u) << code;
      // Putting the list in a set drops repeats, so equal sizes mean that no phrase occurs twice.
      EXPECT_EQ(std::set<QString>(list.begin(), list.end()).size(), list.size()) << code;
      for (const QString& phrase : list) {
        // QString::size() counts UTF-16 units, so the limit of 32 is in characters rather than
        // bytes for Cyrillic too, and it includes the three dots.
        EXPECT_LE(phrase.size(), 32) << phrase.toStdString();
        EXPECT_TRUE(phrase.endsWith(QStringLiteral("..."))) << phrase.toStdString();
      }
    }
  }
  EXPECT_EQ(thinking_phrases().at("en").front(), translations().at("en").at("thinking"));
  EXPECT_EQ(thinking_phrases().at("ru").back(), QString::fromUtf8("Медитирую над вопросом..."));
  EXPECT_EQ(working_phrases().at("ru").front(), translations().at("ru").at("working"));
  EXPECT_EQ(working_phrases().at("en").back(), QStringLiteral("Wrapping things up..."));

  // tr_random() picks from the list of the current language. With Russian set, a table holding
  // just "en" falls back to English, and one with neither language gives a bare "...".
  get_translation_manager().set_language("ru");
  const auto& ru = thinking_phrases().at("ru");
  // The pick is random, so the check asks for membership in the list and not for a particular
  // phrase.
  EXPECT_NE(std::find(ru.begin(), ru.end(), tr_random(thinking_phrases())), ru.end());
  EXPECT_EQ(tr_random(PhraseTable{{"en", {QStringLiteral("Only...")}}}), QStringLiteral("Only..."));
  EXPECT_EQ(tr_random(PhraseTable{{"de", {QStringLiteral("Nein...")}}}), QStringLiteral("..."));
}

TEST_F(Appearance, LanguageThemeAndScaleSurviveARestartOfTheStore) {
  {
    // The managers hold a pointer to the store, so it is declared first and destroyed last. The
    // block ends all four objects before the file is opened again, as a restart would.
    LocalSettings store(settings_path());
    TranslationManager language(&store);
    ThemeManager theme(&store);
    ScaleManager scale(&store);
    language.cycle_language();
    theme.toggle();
    scale.set_scale(1.234);
    // 1.234 is rounded to two decimals when set, not when saved. The comparison is exact, here and
    // after reloading, so the number must come through the file unchanged.
    EXPECT_EQ(scale.scale(), 1.23);
  }
  LocalSettings reopened(settings_path());
  // Each temporary manager takes its value from the store while being constructed; nothing is set
  // on it first.
  EXPECT_EQ(TranslationManager(&reopened).language(), "ru");
  EXPECT_EQ(ThemeManager(&reopened).theme_name(), "dark");
  EXPECT_EQ(ScaleManager(&reopened).scale(), 1.23);
  EXPECT_EQ(TranslationManager(&reopened).symbol(), QStringLiteral("RU"));
}

TEST_F(Appearance, UnknownStoredValuesAreIgnored) {
  // The file has to exist before the store is built on it. It is well-formed JSON whose theme and
  // language are not among the known ones, and each of them falls back to its default.
  test::write_file(settings_path(),
                   R"({"version": 2, "theme": "purple", "language": "de", "gui_scale": 1.0})");
  LocalSettings store(settings_path());
  EXPECT_EQ(TranslationManager(&store).language(), "en");
  EXPECT_EQ(ThemeManager(&store).theme_name(), "light");
  // Compares addresses, not colours: colors() must hand out the shared palette itself rather than
  // a copy.
  EXPECT_EQ(&ThemeManager(&store).colors(), &LIGHT_THEME);
}

TEST_F(Appearance, ChangesNotifyOncePersistOnceAndSkipNoOps) {
  LocalSettings store(settings_path());
  TranslationManager language(&store);
  ThemeManager theme(&store);
  int language_calls = 0, theme_calls = 0;
  // No receiver object is passed here. The counters and the managers are locals of the same test,
  // so the captured references stay valid for every change made below.
  language.add_callback([&] { ++language_calls; });
  theme.add_callback([&] { ++theme_calls; });

  language.cycle_language();
  theme.toggle();
  EXPECT_EQ(language.language(), "ru");
  EXPECT_EQ(theme.theme_name(), "dark");
  EXPECT_EQ(language_calls, 1);
  EXPECT_EQ(theme_calls, 1);
  // Taken after both real changes. The later check reads the file through a new LocalSettings, so
  // a write caused by any of the four calls in between would show as a different stamp.
  const std::string stamp = store.last_modified();

  // No change, no write, no call.
  language.set_language("ru");
  // An unknown name is dropped and the current value kept; it does not fall back to the default as
  // an unknown stored value does.
  language.set_language("fr");
  theme.set_theme("dark");
  theme.set_theme("sepia");
  EXPECT_EQ(language_calls, 1);
  EXPECT_EQ(theme_calls, 1);
  EXPECT_EQ(LocalSettings(settings_path()).last_modified(), stamp);

  // With two languages the cycle wraps, so a second step leads from "ru" back to "en".
  language.cycle_language();
  theme.toggle();
  EXPECT_EQ(language.language(), "en");
  EXPECT_EQ(theme.theme_name(), "light");
  EXPECT_EQ(language_calls, 2);
  EXPECT_EQ(theme_calls, 2);
}

TEST_F(Appearance, SwitchingUpdatesLiveWidgetsAndSkipsDestroyedOnes) {
  // The shared managers are needed here because tr() and the callbacks read the language and the
  // sheet from them.
  ThemeManager& theme = get_theme_manager();
  TranslationManager& language = get_translation_manager();
  auto live = std::make_unique<QLabel>(tr("settings_theme"));
  auto doomed = std::make_unique<QLabel>(tr("settings_theme"));
  int doomed_calls = 0;
  for (QLabel* label : {live.get(), doomed.get()}) {
    language.add_callback(label, [label] { label->setText(tr("settings_theme")); });
    theme.add_callback(label, [label] { label->setStyleSheet(get_theme_manager().get_stylesheet()); });
  }
  // A second language callback on the same receiver. The doomed label now has two entries in the
  // language list and one in the theme list, which explains the -2 and -1 at the end.
  language.add_callback(doomed.get(), [&] { ++doomed_calls; });
  // The counts are compared relative to this point, as the shared managers may already hold
  // receivers from elsewhere.
  const std::size_t language_before = language.receiver_count();
  const std::size_t theme_before = theme.receiver_count();

  // The label must go before the switch: its callbacks captured a raw pointer, and calling one now
  // would touch a destroyed widget.
  doomed.reset();
  language.set_language("ru");
  theme.set_theme("dark");
  EXPECT_EQ(live->text(), QString::fromUtf8("Тема"));
  EXPECT_TRUE(live->styleSheet().contains(QStringLiteral("#1e1e1e")));
  EXPECT_EQ(doomed_calls, 0);
  // Read after a change has been announced, so it does not matter whether dead entries are dropped
  // on destruction or at the next notification.
  EXPECT_EQ(language.receiver_count(), language_before - 2);
  EXPECT_EQ(theme.receiver_count(), theme_before - 1);
}

TEST_F(Appearance, AccessibleNamesFollowTheLanguage) {
  QPushButton button;
  // Sets the name at once and again on each language change; the test never calls it a second
  // time.
  set_accessible_key(&button, "tooltip_settings");
  EXPECT_EQ(button.accessibleName(), QStringLiteral("Settings"));
  get_translation_manager().set_language("ru");
  EXPECT_EQ(button.accessibleName(), QString::fromUtf8("Настройки"));
}

TEST_F(Appearance, PalettesHoldEveryColourInAReadableForm) {
  const auto light = LIGHT_THEME.fields();
  const auto dark = DARK_THEME.fields();
  // A colour added to the palette changes this number, and the count of equal colours below if
  // both themes share its value.
  ASSERT_EQ(light.size(), 47u);
  int same = 0;
  for (std::size_t i = 0; i < light.size(); ++i) {
    EXPECT_TRUE(to_qcolor(light[i].second).isValid()) << light[i].first;
    EXPECT_TRUE(to_qcolor(dark[i].second).isValid()) << dark[i].first;
    // The bool adds 0 or 1. Comparing by index relies on fields() listing both palettes in the
    // same order.
    same += light[i].second == dark[i].second;
  }
  EXPECT_EQ(same, 10);
  // The CSS form gives opacity as a fraction, while QColor::alpha() runs from 0 to 255: 0.2 × 255
  // = 51.
  EXPECT_EQ(to_qcolor(QStringLiteral("rgba(128, 128, 128, 0.2)")).alpha(), 51);
  EXPECT_EQ(to_qcolor(DARK_THEME.toggle_on), QColor(0x66, 0xbb, 0x6a));
}

TEST_F(Appearance, ApplicationPaletteAndStyleSheetFollowTheTheme) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ThemeManager& theme = get_theme_manager();
  const QString light_sheet = theme.get_stylesheet();
  EXPECT_TRUE(light_sheet.contains(QStringLiteral("QPushButton:hover { background-color: #cccccc; }")));
  theme.set_theme("dark");
  theme.apply_to_app(app);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x1e, 0x1e, 0x1e));
  EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Base), QColor(0x2d, 0x2d, 0x2d));
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), QColor(0x00, 0x78, 0xd4));
  const QString dark_sheet = theme.get_stylesheet();
  EXPECT_TRUE(dark_sheet.contains(QStringLiteral("QPushButton:hover { background-color: #555555; }")));
  // The sheet uses fixed pixels, except in the scroll bars, which follow the scale.
  const auto without_scroll_bars = [](const QString& sheet) {
    // Splits the sheet into lines and drops those that begin with QScrollBar. This relies on each
    // rule standing on one line; a scroll bar rule spread over several would leave its remaining
    // lines in the comparison.
    QStringList kept;
    for (const QString& rule : sheet.split(QLatin1Char('\n')))
      if (!rule.startsWith(QStringLiteral("QScrollBar"))) kept << rule;
    return kept;
  };
  get_scale_manager().set_scale(3.0);
  const QString large_sheet = theme.get_stylesheet();
  EXPECT_NE(large_sheet, dark_sheet);
  EXPECT_EQ(without_scroll_bars(large_sheet), without_scroll_bars(dark_sheet));
  // The sheet is built for the scale in force at the call: 10 px at 3.0 gives 30 px.
  EXPECT_TRUE(large_sheet.contains(QStringLiteral("QScrollBar:vertical { background-color: #2d2d2d; width: 30px;")))
      << large_sheet.toStdString();
  theme.set_theme("light");
  theme.apply_to_app(app);
  // In the light theme the application gets the style's standard palette, so going back must leave
  // no dark colour behind in any group or role.
  EXPECT_EQ(QApplication::palette(), app->style()->standardPalette());
}

// Scroll bars as they are drawn with the windows' sheet, in both themes and at two scales: a
// slim bar with no arrow buttons, a handle in the border colour inset on a track in the
// secondary background, darker under the pointer.
TEST_F(Appearance, ScrollBarsAreSlimArrowlessAndDrawnFromThePalette) {
  for (const char* name : {"light", "dark"}) {
    for (const double scale : {1.0, 2.0}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(scale));
      get_theme_manager().set_theme(name);
      get_scale_manager().set_scale(scale);
      const ThemeColors& c = get_theme_manager().colors();
      QScrollArea area;
      // The sheet has to be fetched after both the theme and the scale are set, since it carries
      // the colours and widths of that moment as plain text.
      area.setStyleSheet(get_theme_manager().get_stylesheet());
      auto* content = new QWidget;
      // The content is far taller than the 320 px window, so the bar appears and its handle covers
      // a small part of the track. That leaves bare track at the bottom sample point. The scroll
      // area takes ownership of the widget.
      content->setMinimumSize(100, 4000);
      area.setWidget(content);
      area.resize(300, 320);
      area.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
      QScrollBar* bar = area.verticalScrollBar();
      ASSERT_TRUE(bar->isVisible());
      QTest::mouseMove(&area, QPoint(5, 5));  // the pointer away from the bar
      // At scale 1.0 these are 10 and 2 pixels, at 2.0 they are 20 and 4. The sample points below
      // are derived from them so that they stay on the same part of the bar.
      const int thickness = scaled_px(10);
      const int inset = scaled_px(2);
      EXPECT_EQ(bar->width(), thickness);

      // grab() renders the bar off screen. The sample points are in image pixels, which match
      // widget units at a device pixel ratio of 1.
      const QImage image = bar->grab().toImage();
      const int mid = image.width() / 2;
      // At the top of the bar (value 0) the handle itself: no arrow button above it.
      EXPECT_EQ(image.pixelColor(mid, inset + 3), to_qcolor(c.border));
      // At the bottom the track: no arrow button below it.
      EXPECT_EQ(image.pixelColor(mid, image.height() - inset - 3), to_qcolor(c.background_secondary));
      // Beside the handle, the track shows through the inset.
      EXPECT_EQ(image.pixelColor(0, inset + 12), to_qcolor(c.background_secondary));

      // Under the pointer the handle takes the muted text colour.
      QTest::mouseMove(bar, QPoint(mid, inset + 6));
      // Hover reaches the bar through the event loop, so the colour may not change at once.
      // qWaitFor processes events and grabs a fresh image on each try, and gives false after 3
      // seconds.
      const auto handle_is = [&](const QString& colour) {
        return QTest::qWaitFor([&] { return bar->grab().toImage().pixelColor(mid, inset + 3) == to_qcolor(colour); }, 3000);
      };
      EXPECT_TRUE(handle_is(c.text_muted));
      // Leaving the bar must bring the border colour back, which shows that the darker handle is a
      // hover state and not a lasting change.
      QTest::mouseMove(&area, QPoint(5, 5));
      EXPECT_TRUE(handle_is(c.border));
    }
  }
}

TEST_F(Appearance, ScaleStepsStayOnTwoDecimalsAndStopAtTheBounds) {
  ScaleManager& scale = get_scale_manager();
  int calls = 0;
  // The manager outlives the test: the callback is tied to an object of the test's own.
  QObject owner;
  scale.add_callback(&owner, [&] { ++calls; });
  EXPECT_EQ(scale.zoom_in(), 1.05);
  EXPECT_EQ(scale.scale_percent(), 105);
  // One step to 1.05 and 39 more make 40 × 0.05 = 2.0 above the start, exactly 3.0. The exact
  // comparison holds because each step is rounded to two decimals; bare additions of 0.05 could
  // drift.
  for (int i = 0; i < 39; ++i) scale.zoom_in();
  EXPECT_EQ(scale.scale(), 3.0);
  // At the upper bound a further step changes nothing, so it must not notify either.
  const int at_top = calls;
  EXPECT_EQ(scale.zoom_in(), 3.0);
  EXPECT_EQ(calls, at_top);
  scale.reset();
  // Ten steps of 0.05 down from 1.0 end exactly on the lower bound of 0.5.
  for (int i = 0; i < 10; ++i) scale.zoom_out();
  EXPECT_EQ(scale.scale(), 0.5);
  EXPECT_EQ(scale.zoom_out(), 0.5);
  struct Case {
    double in, out;
  };
  // set_scale() both rounds and clamps: 1.234 becomes 1.23, 10 is cut to 3.0, and 0.1 is raised to
  // 0.5.
  for (const Case& c : {Case{1.234, 1.23}, Case{10, 3.0}, Case{0.1, 0.5}, Case{2.0, 2.0}}) {
    scale.set_scale(c.in);
    EXPECT_EQ(scale.scale(), c.out) << c.in;
  }
}

TEST_F(Appearance, ScaledPixelsRoundHalfToEven) {
  struct Case {
    double factor, px;
    int expected;
  };
  // The halves tell this rounding from the usual one: 10.5 gives 10, 4.5 gives 4, 2.5 gives 2 and
  // 0.5 gives 0, while 7.5 goes up to 8. A length of 1 px can therefore vanish at scale 0.5.
  const std::vector<Case> cases = {{1.05, 10, 10}, {1.5, 3, 4},  {1.5, 5, 8},       {1.25, 2, 2},
                                   {0.5, 1, 0},    {1.05, 420, 441}, {2.0, 46, 92}, {1.0, 7, 7}};
  for (const Case& c : cases) {
    get_scale_manager().set_scale(c.factor);
    EXPECT_EQ(scaled_px(c.px), c.expected) << c.factor << " x " << c.px;
  }
  get_scale_manager().set_scale(1.05);
  // Each side is rounded on its own: 48.3 gives 48 and 25.2 gives 25.
  EXPECT_EQ(scaled_size(46, 24), QSize(48, 25));
}

TEST_F(Appearance, ApplicationFontFollowsTheScaleFromTheBaseFont) {
  ScaleManager& scale = get_scale_manager();
  scale.zoom_in();  // takes the base font on first use
  // The font is already enlarged by one step, so dividing by 1.05 recovers the base size. This
  // works because SetUp left the scale at 1.0.
  const double base = QApplication::font().pointSizeF() / 1.05;
  scale.set_scale(2.0);
  // Each scale is applied to the remembered base and not to the current font. With a base of 10
  // pt, going from 1.05 to 2.0 gives 20 pt; multiplying the enlarged font would give 21.
  EXPECT_NEAR(QApplication::font().pointSizeF(), base * 2.0, 0.01);
  scale.reset();
  EXPECT_NEAR(QApplication::font().pointSizeF(), base, 0.01);
  EXPECT_EQ(QApplication::font().weight(), QFont::Medium);
}

}  // namespace
}  // namespace korvex
