/*
 * Asks for an API key, has it checked and reports a login by signal. A check runs as a detached
 * coroutine: _on_check_key records the key and a cancel token, and _finish_check takes the answer
 * while that key is still the one being checked. Editing the field cancels a running check and
 * withdraws an earlier approval, so a login uses the key that was approved. Theme, scale and
 * language changes arrive through manager callbacks that restyle or retranslate the page.
 * LoginWindow wraps the page and passes its signal on.
 */
#include "gui/widgets/login_page.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "common/text.h"
#include "config/settings.h"
#include "gui/accessible.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "llm/llm_client.h"

namespace korvex {
namespace {

constexpr int TOOLBAR_OFFSET = 8;  // fixed, from the page's top right corner

QString px(double logical) { return QString::number(scaled_px(logical)) + QStringLiteral("px"); }

// A missing member, one of another type (a null name, say) or an account that is no object gives
// an empty string instead of an exception.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs detached. The page may be closed, or the key edited, meanwhile: the check's token then
// aborts the request, and an abandoned check never touches the page.
QCoro::Task<void> run_check(QPointer<LoginPage> page, std::string key, std::string base_url, CancelTokenPtr cancel) {
  // The parameters are taken by value because the coroutine goes on after its caller has returned;
  // references to the caller's variables would dangle after the first suspension.
  bool answered = false;
  std::string status;
  Json account;
  try {
    std::pair<std::string, std::optional<Json>> result = co_await validate_api_key(key, base_url, cancel);
    answered = true;
    status = result.first;
    if (result.second) account = std::move(*result.second);
  } catch (...) {
    // Whatever was thrown counts as no answer, which _finish_check keeps apart from a rejected
    // key.
    answered = false;
  }
  // Tested after the wait, when the page may be gone: QPointer is null by then, and the token
  // covers a page that lives on but has dropped this check.
  if (page && !(cancel && cancel->is_cancelled())) page->_finish_check(key, answered, status, account);
}

}  // namespace

LoginPage::LoginPage(QWidget* parent) : QWidget(parent), _base_url(settings::API_BASE_URL()) {
  auto* page_layout = new QVBoxLayout(this);
  _card = new QWidget(this);
  page_layout->addWidget(_card, 0, Qt::AlignCenter);

  auto* card = new QVBoxLayout(_card);
  _title_label = new QLabel(_card);
  _title_label->setAlignment(Qt::AlignCenter);
  card->addWidget(_title_label);
  _instruction_label = new QLabel(_card);
  _instruction_label->setWordWrap(true);
  card->addWidget(_instruction_label);
  _hint_label = new QLabel(_card);
  _hint_label->setWordWrap(true);
  _hint_label->setTextFormat(Qt::RichText);
  _hint_label->setOpenExternalLinks(true);
  card->addWidget(_hint_label);

  auto* key_row = new QHBoxLayout();
  _key_input = new QLineEdit(_card);
  _key_input->setEchoMode(QLineEdit::Password);
  set_accessible_key(_key_input, "login_placeholder");
  _eye_button = new QPushButton(QStringLiteral("\U0001F441"), _card);
  _eye_button->setCheckable(true);
  set_accessible_key(_eye_button, "tooltip_toggle_password");
  connect(_eye_button, &QPushButton::toggled, this,
          [this](bool shown) { _key_input->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
  key_row->addWidget(_key_input);
  key_row->addWidget(_eye_button);
  card->addLayout(key_row);

  _status_label = new QLabel(_card);
  _status_label->setAlignment(Qt::AlignCenter);
  _status_label->setWordWrap(true);
  _status_label->setTextFormat(Qt::PlainText);  // it may carry the account's name
  card->addWidget(_status_label);

  auto* button_row = new QHBoxLayout();
  _check_button = new QPushButton(_card);
  _login_button = new QPushButton(_card);
  // Both start disabled: checking needs a field that is not blank, and logging in needs a key that
  // passed.
  _check_button->setEnabled(false);
  _login_button->setEnabled(false);
  set_accessible_key(_check_button, "login_check_key");
  set_accessible_key(_login_button, "login_login");
  button_row->addWidget(_check_button);
  button_row->addWidget(_login_button);
  card->addLayout(button_row);

  // The floating toolbar is outside the layout: it stays in the top right corner.
  _toolbar = new QWidget(this);
  _toolbar->setAttribute(Qt::WA_TranslucentBackground);
  auto* tools = new QHBoxLayout(_toolbar);
  tools->setContentsMargins(4, 4, 4, 4);
  tools->setSpacing(4);
  _theme_button = new QPushButton(_toolbar);
  _language_button = new QPushButton(_toolbar);
  for (QPushButton* b : {_theme_button, _language_button}) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    tools->addWidget(b);
  }
  set_accessible_key(_theme_button, "tooltip_theme");
  set_accessible_key(_language_button, "tooltip_language");

  _tooltips.register_key(_eye_button, QStringLiteral("tooltip_toggle_password"));
  _tooltips.register_key(_check_button, QStringLiteral("tooltip_check_key"));
  _tooltips.register_key(_login_button, QStringLiteral("tooltip_login"));
  _tooltips.register_key(_theme_button, QStringLiteral("tooltip_theme"));
  _tooltips.register_key(_language_button, QStringLiteral("tooltip_language"));

  connect(_key_input, &QLineEdit::textChanged, this, &LoginPage::_on_text_changed);
  connect(_check_button, &QPushButton::clicked, this, &LoginPage::_on_check_key);
  connect(_login_button, &QPushButton::clicked, this, &LoginPage::_on_login);
  // Enter in the key field does the next step: log in with a key that passed, else check it.
  connect(_key_input, &QLineEdit::returnPressed, this, [this] {
    if (_validated && _login_button->isEnabled()) {
      _on_login();
    } else if (_check_button->isEnabled()) {
      _on_check_key();
    }
  });
  connect(_theme_button, &QPushButton::clicked, this, [] { get_theme_manager().toggle(); });
  connect(_language_button, &QPushButton::clicked, this, [] { get_translation_manager().cycle_language(); });

  // The callbacks use the widgets made above, as do the two direct calls after them, which give
  // the page its first texts and sizes.
  get_translation_manager().add_callback(this, &LoginPage::_apply_translations);
  get_theme_manager().add_callback(this, &LoginPage::rerender);
  get_scale_manager().add_callback(this, &LoginPage::rerender);
  _apply_translations();
  rerender();
}

// The QPointer in run_check keeps a late answer off a destroyed page, but the request itself stops
// through the token, so it is cancelled here.
LoginPage::~LoginPage() { _abandon_check(); }

// Trimmed in the same way as in _on_check_key, so a field of blanks does not enable the button.
bool LoginPage::_field_has_key() const { return !trim(sstr(_key_input->text())).empty(); }

// A check answers for the text it was started with and for nothing else: an edit abandons the
// running check (its answer, however late, is dropped) and the validation of an earlier one.
void LoginPage::_abandon_check() {
  if (_check_cancel) _check_cancel->cancel();
  _check_cancel.reset();
  _checking_key.reset();
}

// Reacts to the raw text: even an added space ends a running check or withdraws an approval,
// though the trimmed key is the same. The button text is restored here because the abandoned check
// will not reach _finish_check.
void LoginPage::_on_text_changed(const QString&) {
  if (_checking_key) {
    _abandon_check();
    _check_button->setText(korvex::tr("login_check_key"));
  }
  _check_button->setEnabled(_field_has_key());
  if (_validated) {
    _validated = false;
    _login_button->setEnabled(false);
    _status_label->clear();
  }
}

// The translation key is kept, not just the text, so that _apply_translations can show the note in
// a new language. It stays until the next check clears it. The status is set before the style,
// which is chosen from it.
void LoginPage::show_note(const std::string& key) {
  _note_key = key;
  _status = Status::error;
  _status_label->setText(korvex::tr(key));
  _status_label->setAccessibleName(_status_label->text());
  _apply_status_style();
}

void LoginPage::_on_check_key() {
  std::string key = trim(sstr(_key_input->text()));
  if (key.empty()) return;
  _check_button->setEnabled(false);
  _check_button->setText(korvex::tr("login_checking"));
  _status_label->clear();
  _note_key.clear();
  _login_button->setEnabled(false);
  _validated = false;
  // Must come before the two assignments below, since it resets both members; after them it would
  // cancel the new check.
  _abandon_check();
  _checking_key = key;
  _check_cancel = make_cancel_token();
  // Both members are set by now, so an answer that comes without any wait still finds its check.
  // The returned task is dropped: a QCoro task starts at once and goes on without its handle.
  run_check(QPointer<LoginPage>(this), std::move(key), _base_url, _check_cancel);
}

void LoginPage::_finish_check(const std::string& key, bool answered, const std::string& status, const Json& account) {
  // Only the running check's answer counts, and only while the field still holds its key.
  if (!_checking_key || *_checking_key != key || trim(sstr(_key_input->text())) != key) return;
  _check_cancel.reset();
  _checking_key.reset();
  // Without an answer nothing is said about the key: the status stays empty, as _on_check_key left
  // it, and the button below is offered again.
  if (answered) {
    if (status == "ok") {
      _validated = true;
      _checked_key = key;
      _account_name = text_member(account, "name");
      _icon_url = text_member(account, "icon");
      _login_button->setEnabled(true);
      QString text = korvex::tr("login_key_valid");
      if (!_account_name.empty()) text += QStringLiteral("\n") + korvex::tr("login_welcome", {{QStringLiteral("name"), qstr(_account_name)}});
      _status_label->setText(text);
      _status = Status::success;
    } else {
      // Any status other than "ok" and "invalid_key" is shown as an unavailable server, so an
      // unknown one does not blame the key.
      _status_label->setText(korvex::tr(status == "invalid_key" ? "login_key_invalid" : "login_server_unavailable"));
      _status = Status::error;
    }
    _apply_status_style();
  }
  _check_button->setText(korvex::tr("login_check_key"));
  _check_button->setEnabled(_field_has_key());
}

// Sends the trimmed key stored when the check passed and does not read the field again.
void LoginPage::_on_login() {
  if (!_validated || _checked_key.empty()) return;
  Q_EMIT login_success(qstr(_checked_key), qstr(_account_name), qstr(_icon_url));
}

void LoginPage::_apply_status_style() {
  if (_status == Status::none) return;
  const ThemeColors& c = get_theme_manager().colors();
  _status_label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(_status == Status::success ? c.success : c.error));
}

// The link colour is part of the translated rich text, so a new theme needs the text set again
// just as a new language does.
void LoginPage::_refresh_hint() {
  _hint_label->setText(korvex::tr("login_key_hint", {{QStringLiteral("link_color"), get_theme_manager().colors().text_link}}));
}

// The size must be settled first, because x is counted from the right edge: a page 500 wide with a
// toolbar 80 wide gives 500 - 80 - 8 = 412.
void LoginPage::_place_toolbar() {
  _toolbar->adjustSize();
  _toolbar->move(width() - _toolbar->width() - TOOLBAR_OFFSET, TOOLBAR_OFFSET);
  _toolbar->raise();
}

void LoginPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place_toolbar();
}

void LoginPage::rerender() {
  ThemeManager& theme = get_theme_manager();
  // The theme is applied to the whole application here, not just to this page; the cast gives null
  // when the running application is not a QApplication.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    theme.apply_to_app(app);
    app->setStyleSheet(theme.get_stylesheet());
  }
  const ThemeColors& c = theme.colors();
  _theme_button->setIcon(get_icon(theme.is_dark() ? "moon" : "sun"));

  _card->setFixedWidth(scaled_px(420));
  auto* card = static_cast<QVBoxLayout*>(_card->layout());
  card->setContentsMargins(scaled_px(32), scaled_px(32), scaled_px(32), scaled_px(32));
  card->setSpacing(scaled_px(16));
  _title_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: %1;").arg(px(20)));
  _hint_label->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(12), c.section_label));
  _refresh_hint();
  _key_input->setMinimumHeight(scaled_px(36));
  _eye_button->setFixedSize(scaled_size(36, 36));
  _status_label->setMinimumHeight(scaled_px(24));
  _check_button->setMinimumHeight(scaled_px(36));
  _login_button->setMinimumHeight(scaled_px(36));
  _apply_status_style();

  const QString flat = QStringLiteral(
                           "QPushButton { background: transparent; border: none; padding: %1; }"
                           "QPushButton:hover { background: %2; border-radius: %3; }"
                           "QPushButton:pressed { background: %4; }")
                           .arg(px(4), c.hover_overlay, px(4), c.pressed_overlay);
  for (QPushButton* b : {_theme_button, _language_button}) {
    b->setFixedSize(scaled_size(32, 32));
    b->setIconSize(scaled_size(24, 24));
    b->setStyleSheet(flat);
  }
  _place_toolbar();
}

void LoginPage::_apply_translations() {
  _title_label->setText(korvex::tr("login_title"));
  _instruction_label->setText(korvex::tr("login_label"));
  _refresh_hint();
  _key_input->setPlaceholderText(korvex::tr("login_placeholder"));
  _check_button->setText(korvex::tr("login_check_key"));
  _login_button->setText(korvex::tr("login_login"));
  // The flag shows the current language, not the one a click would bring; anything but "en" gets
  // flag_ru.
  _language_button->setIcon(get_icon(get_translation_manager().language() == "en" ? "flag_en" : "flag_ru"));
  if (_validated) _status_label->setText(korvex::tr("login_key_valid"));
  if (!_note_key.empty()) {
    _status_label->setText(korvex::tr(_note_key));
    _status_label->setAccessibleName(_status_label->text());
  }
  _place_toolbar();
}

// The page is a child of the window, which therefore deletes it. Its signal is connected straight
// to the window's own, with the same arguments.
LoginWindow::LoginWindow(QWidget* parent) : QMainWindow(parent), _page(new LoginPage(this)) {
  setCentralWidget(_page);
  setWindowTitle(korvex::tr("login_title"));
  resize(500, 450);
  setMinimumSize(400, 350);
  connect(_page, &LoginPage::login_success, this, &LoginWindow::login_success);
}

}  // namespace korvex
