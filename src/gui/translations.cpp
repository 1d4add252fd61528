/*
 * Supplies the interface's texts in English and Russian, with counted forms chosen by ICU plural
 * rules, and the manager that holds the current language. The compiled-in rows are turned once
 * into lookup tables; random status phrases come from a JSON resource read on first use. A lookup
 * goes from tr() to the shared manager, picks the language's table, swaps in a plural form when a
 * "count" value is given, and then fills the {name} placeholders. A language change is stored in
 * the settings, if attached, before listeners are notified. Gaps degrade instead of failing: to
 * English, to the "other" form, to the key itself or to "...".
 */
#include "gui/translations.h"

#include <memory>
#include <mutex>
#include <string_view>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include "common/json.h"
#include "common/resources.h"
#include "common/files.h"
#include "config/local_settings.h"
#include "gui/web_links.h"

namespace korvex {
namespace {

// One text in both languages, as UTF-8 literals. The key is what callers pass to tr(). Should a
// key stand in two rows, the later row's text wins in translations(), while translation_keys()
// lists the key twice.
struct Row {
  const char* key;
  // For a key that is also in counted_rows(), this text and the Russian one serve as the "other"
  // form, so they carry the {count} placeholder too.
  const char* en;
  const char* ru;
};

// The key page link of the login hint: the service's own web address (not the API root).
QString key_link() {
  const QString web = web_site_url();
  const QUrl url(web);
  QString shown = url.host();
  // QUrl reports -1 when the address names no port; without this test the link text would end in
  // ":-1".
  if (url.port() != -1) shown += QLatin1Char(':') + QString::number(url.port());
  // Both values go into one arg() call, which replaces %1 and %2 in a single pass, so a percent
  // sequence inside the address is not taken for a place marker. {link_color} stays in the text as
  // an ordinary placeholder: the caller of tr() has to pass it, because the colour is not known
  // here.
  return QStringLiteral("<a href=\"%1/keys\" style=\"color: {link_color};\">%2/keys</a>").arg(web, shown);
}

// The source of both translations() and translation_keys(), whose order is the order of these
// rows. A text's placeholders have to match the values its callers pass: fill_placeholders()
// leaves a text wholly unfilled if one name has no value.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"window_title", "Korvex-agent", "Korvex-agent"},
      {"tooltip_theme", "Change theme", "Сменить тему"},
      {"tooltip_clear", "Clear chat", "Очистить чат"},
      {"tooltip_language", "Change language", "Сменить язык"},
      {"placeholder_default", "Type your message... (Enter to send, Shift+Enter for new line)",
       "Введите сообщение... (Enter - отправить, Shift+Enter - новая строка)"},
      {"placeholder_queue", "Type to add to queue...", "Введите сообщение в очередь..."},
      {"tooltip_send", "Send message (Enter)", "Отправить (Enter)"},
      {"tooltip_stop", "Stop generation", "Остановить"},
      {"role_user", "You", "Вы"},
      {"role_assistant", "Assistant", "Ассистент"},
      {"role_tool", "Tool", "Инструмент"},
      {"role_error", "Error", "Ошибка"},
      {"role_summary", "Summary", "Краткое содержание"},
      {"thinking", "Thinking...", "Думаю..."},
      {"compacting", "Compacting...", "Сжатие контекста..."},
      {"thinking_waiting_for_answer", "Waiting for your answer...", "Ждёт вашего ответа..."},
      {"compacting_message", "Compacting conversation context to free up space...",
       "Сжимаю контекст разговора для освобождения места..."},
      {"working", "Working...", "Работаю..."},
      {"tools_collapsed", "Tools ({count} messages)", "Инструменты ({count} сообщения)"},
      {"tools_expanded", "Tools ({count} messages)", "Инструменты ({count} сообщения)"},
      {"stopped", "[Stopped]", "[Остановлено]"},
      {"permission_title", "Permission Required", "Требуется разрешение"},
      {"permission_action", "The assistant wants to:", "Ассистент хочет выполнить:"},
      {"permission_risk", "Risk", "Риск"},
      {"permission_details", "Action and the code it runs", "Действие и код, который оно выполнит"},
      {"permission_allow", "(1) Allow", "(1) Разрешить"},
      {"permission_deny", "(2) Deny", "(2) Запретить"},
      {"permission_always_allow", "(3) Always Allow", "(3) Всегда разрешать"},
      {"permission_always_deny", "(4) Always Deny", "(4) Всегда запрещать"},
      {"permission_hidden_characters",
       "The action holds invisible or control characters. Each one is shown where it stands, as its code: <U+202E>.",
       "Действие содержит невидимые или управляющие символы. Каждый показан на своём месте своим кодом: <U+202E>."},
      {"permission_line_count", "The action has {count} lines.", "Действие занимает {count} строки."},
      {"permission_blank_lines", "⋯ {count} blank lines ⋯", "⋯ {count} пустой строки ⋯"},
      {"permission_blanks", "⋯ {count} blank characters ⋯", "⋯ {count} пробельного символа ⋯"},
      {"permission_last_line", "Last line:", "Последняя строка:"},
      {"permission_line_end", "Ends with:", "Заканчивается так:"},
      {"permission_reason", "What it does, in plain words", "Что оно делает, простыми словами"},
      {"permission_tool_title", "Tool: {title}", "Инструмент: {title}"},
      {"permission_claims_read_only", "The server says this tool only reads.",
       "Сервер утверждает, что этот инструмент только читает."},
      {"permission_claims_destructive", "The server says this tool may delete or overwrite data.",
       "Сервер сообщает, что этот инструмент может удалять или перезаписывать данные."},
      {"elicitation_title", "Question from a tool server", "Вопрос от сервера инструментов"},
      {"elicitation_from", "The tool server “{server}” asks:", "Сервер инструментов «{server}» спрашивает:"},
      {"elicitation_message", "The server's message", "Сообщение сервера"},
      {"elicitation_fields", "Answer fields", "Поля ответа"},
      {"elicitation_accept", "Accept", "Принять"},
      {"elicitation_decline", "Decline", "Отклонить"},
      {"elicitation_cancel", "Cancel", "Отмена"},
      {"elicitation_required", "Required", "Обязательное поле"},
      {"elicitation_no_choice", "— not chosen —", "— не выбрано —"},
      {"elicitation_hint_email", "name@example.org", "имя@example.org"},
      {"elicitation_hint_uri", "https://example.org/page", "https://example.org/страница"},
      {"elicitation_hint_date", "YYYY-MM-DD", "ГГГГ-ММ-ДД"},
      {"elicitation_hint_date_time", "YYYY-MM-DDThh:mm:ssZ", "ГГГГ-ММ-ДДTчч:мм:ссZ"},
      {"elicitation_problem_missing", "This field must be answered.", "Это поле нужно заполнить."},
      {"elicitation_problem_integer", "Enter a whole number.", "Введите целое число."},
      {"elicitation_problem_number", "Enter a number.", "Введите число."},
      {"elicitation_problem_invalid", "This value is not allowed.", "Такое значение не допускается."},
      {"elicitation_problem_too_short", "Too short (minimum length: {bound}).", "Слишком коротко (наименьшая длина: {bound})."},
      {"elicitation_problem_too_long", "Too long (maximum length: {bound}).", "Слишком длинно (наибольшая длина: {bound})."},
      {"elicitation_problem_minimum", "The smallest allowed value is {bound}.", "Наименьшее допустимое значение: {bound}."},
      {"elicitation_problem_maximum", "The largest allowed value is {bound}.", "Наибольшее допустимое значение: {bound}."},
      {"elicitation_problem_few", "Choose at least this many: {bound}.", "Выберите не меньше: {bound}."},
      {"elicitation_problem_many", "Choose at most this many: {bound}.", "Выберите не больше: {bound}."},
      {"elicitation_problem_format", "Write it like this: {example}", "Напишите так: {example}"},
      {"error_config_title", "Configuration Error", "Ошибка конфигурации"},
      {"error_config_message", "Configuration error:\n\n{error}", "Ошибка конфигурации:\n\n{error}"},
      {"login_title", "Korvex — Login", "Korvex — Вход"},
      {"login_label", "Enter your API key to get started:", "Введите API ключ для начала работы:"},
      {"login_key_hint", "You can create an API key at ", "Создать API ключ можно на "},
      {"login_placeholder", "API key", "API ключ"},
      {"login_check_key", "Check Key", "Проверить ключ"},
      {"login_login", "Login", "Войти"},
      {"login_checking", "Checking...", "Проверка..."},
      {"login_key_valid", "API key is valid", "API ключ верный"},
      {"login_key_invalid", "API key is invalid", "API ключ неверный"},
      {"login_server_unavailable", "Server unavailable", "Сервер недоступен"},
      {"login_welcome", "Welcome, {name}!", "Добро пожаловать, {name}!"},
      {"login_note_store_locked",
       "The system keyring stayed locked, so the saved API key could not be read. Enter the key to log in.",
       "Системное хранилище паролей осталось заблокированным, сохранённый API ключ не прочитан. Введите ключ, чтобы "
       "войти."},
      {"login_note_store_timeout",
       "The system keyring did not answer within 10 seconds. Enter the API key to log in.",
       "Системное хранилище паролей не ответило за 10 секунд. Введите API ключ, чтобы войти."},
      {"login_note_store_damaged",
       "The API key saved in the system keyring is damaged. Enter the key to log in again.",
       "API ключ в системном хранилище паролей повреждён. Введите ключ, чтобы войти снова."},
      {"login_note_store_failed",
       "The system keyring could not be read. Enter the API key to log in.",
       "Не удалось прочитать системное хранилище паролей. Введите API ключ, чтобы войти."},
      {"login_note_logout_kept",
       "You are logged out, but the system keyring did not delete the saved API key. Remove the entry "
       "\"korvex-agent\" in your password manager.",
       "Вы вышли, но системное хранилище паролей не удалило сохранённый API ключ. Удалите запись «korvex-agent» в "
       "менеджере паролей."},
      {"tooltip_compact", "Compact context", "Сжать контекст"},
      {"tooltip_context", "Context usage (tokens)", "Использование контекста (токены)"},
      {"tooltip_avatar", "Open account page", "Открыть страницу аккаунта"},
      {"tooltip_toggle_password", "Show / Hide key", "Показать / Скрыть ключ"},
      {"tooltip_check_key", "Verify API key with server", "Проверить API ключ на сервере"},
      {"tooltip_login", "Log in with verified key", "Войти с проверенным ключом"},
      {"tooltip_settings", "Settings", "Настройки"},
      {"settings_account", "Account", "Аккаунт"},
      {"settings_theme", "Theme", "Тема"},
      {"settings_language", "Language", "Язык"},
      {"settings_scale", "Interface Scale", "Масштаб интерфейса"},
      {"settings_scale_hint", "You can also use Ctrl + Mouse Wheel to zoom",
       "Также можно использовать Ctrl + колесо мыши"},
      {"settings_permissions", "Tool Permissions", "Проверка действий"},
      {"settings_chat", "Chat", "Чат"},
      {"settings_permissions_hint",
       "When enabled, the AI classifier checks each tool action and may ask for confirmation. Disabling speeds "
       "up responses but removes safety checks.",
       "Когда включено, ИИ-классификатор проверяет каждое действие и может запросить подтверждение. Отключение "
       "ускоряет ответы, но убирает проверку безопасности."},
      {"settings_key_in_store", "Your API key is kept in the system keyring.",
       "API ключ хранится в системном хранилище паролей."},
      {"settings_key_in_file", "Your API key is kept in an encrypted file in ~/.korvex: no system keyring answered.",
       "API ключ хранится в зашифрованном файле в ~/.korvex: системное хранилище паролей не ответило."},
      {"settings_key_session",
       "Your API key is not saved: the system keyring stayed locked. You will enter it again at the next start.",
       "API ключ не сохранён: системное хранилище паролей осталось заблокированным. При следующем запуске его нужно "
       "будет ввести снова."},
      {"settings_key_none", "Your API key is not saved yet.", "API ключ пока не сохранён."},
      {"settings_stream_replies", "Show answers as they are written", "Показывать ответы по мере написания"},
      {"settings_confine_commands", "Confine commands", "Ограничивать команды"},
      {"settings_confine_commands_hint",
       "Shell commands and Python programs may change files only in their working folder, ~/korvex and the "
       "temporary folders, and cannot read ~/.korvex or your keys.",
       "Команды оболочки и программы Python могут менять файлы только в своей рабочей папке, ~/korvex и "
       "временных папках и не могут читать ~/.korvex и ваши ключи."},
      {"settings_commands_network", "Commands may use the network", "Командам можно пользоваться сетью"},
      {"settings_commands_network_hint", "Off: confined commands can neither connect nor listen over TCP.",
       "Выключено: ограниченные команды не могут ни подключаться, ни слушать по TCP."},
      {"settings_commands_network_unavailable", "This system's kernel cannot keep commands off the network.",
       "Ядро этой системы не умеет отключать команды от сети."},
      {"settings_confine_unavailable",
       "This system's kernel offers no Landlock: commands run unconfined.",
       "Ядро этой системы не поддерживает Landlock: команды выполняются без ограничений."},
      {"settings_logout", "Logout", "Выйти"},
      {"settings_tool_servers", "Tool servers", "Серверы инструментов"},
      {"tool_server_connected", "connected with {count} tools", "подключён, {count} инструмента"},
      {"tool_server_tools_left_out", "(listed {listed}, the rest left out)", "(в списке {listed}, остальные не используются)"},
      {"tool_server_listing_cut", "(the server has more tools than were read)",
       "(у сервера больше инструментов, чем было прочитано)"},
      {"tool_server_unsupported", "not supported, they must run as tasks: {names}",
       "не поддерживаются, их нужно запускать как задачи: {names}"},
      {"tool_server_starting", "starting", "запускается"},
      {"tool_server_stopped", "stopped: {reason}", "остановлен: {reason}"},
      {"tool_server_off", "switched off", "выключен"},
      {"tool_server_disabled_in_file", "switched off in mcp.json", "выключен в mcp.json"},
      {"tool_server_restart", "Restart", "Перезапустить"},
      {"tool_server_restart_named", "Restart {name}", "Перезапустить {name}"},
      {"tool_server_restart_wait", "it keeps stopping; Restart is possible again in {seconds} s",
       "он всё время останавливается; перезапуск снова возможен через {seconds} с"},
      {"tool_server_sign_in_needed", "Sign in needed", "Нужно войти"},
      {"tool_server_sign_in_failed", "Sign in needed: {reason}", "Нужно войти: {reason}"},
      {"tool_server_needs_client_id",
       "Sign in needed: its authorization server registers no clients; add \"oauth\": {\"client_id\": ...} to its entry in mcp.json",
       "Нужно войти: его сервер авторизации не регистрирует клиентов; добавьте \"oauth\": {\"client_id\": ...} в его запись в mcp.json"},
      {"tool_server_signing_in", "signing in: finish in the browser", "вход: завершите его в браузере"},
      {"tool_server_sign_in", "Sign in", "Войти"},
      {"tool_server_sign_in_named", "Sign in to {name}", "Войти в {name}"},
      {"tool_server_sign_in_cancel", "Cancel", "Отмена"},
      {"tool_server_sign_in_cancel_named", "Cancel the sign-in to {name}", "Отменить вход в {name}"},
      {"tool_server_sign_out", "Sign out", "Выйти"},
      {"tool_server_sign_out_named", "Sign out of {name}", "Выйти из {name}"},
      {"oauth_page_title", "Signed in", "Вход выполнен"},
      {"oauth_page_text", "You can close this page and return to the app.", "Эту страницу можно закрыть и вернуться в приложение."},
      {"tool_server_log", "Log", "Журнал"},
      {"tool_server_log_named", "Log of {name}", "Журнал {name}"},
      {"tool_server_enable", "Use the tool server {name}", "Использовать сервер инструментов {name}"},
      {"tool_servers_open", "Open mcp.json", "Открыть mcp.json"},
      {"tool_servers_reload", "Reload", "Перечитать"},
      {"tool_servers_none", "No servers of your own yet. Add them to {path}.",
       "Своих серверов пока нет. Добавьте их в {path}."},
      {"tool_servers_waiting", "The built-in tool server is starting...", "Встроенный сервер инструментов запускается..."},
      {"tool_server_folders", "Folders tool servers may see", "Папки, которые видят серверы инструментов"},
      {"tool_server_folders_hint", "Your tool servers are told about these folders; the workspace is always among them.",
       "Серверам инструментов сообщается об этих папках; рабочая папка есть среди них всегда."},
      {"tool_server_folders_workspace", "{path} (workspace)", "{path} (рабочая папка)"},
      {"tool_server_folders_add", "Add folder...", "Добавить папку..."},
      {"tool_server_folders_remove", "Remove folder", "Убрать папку"},
      {"theme_light", "Light", "Светлая"},
      {"theme_dark", "Dark", "Тёмная"},
      {"open", "Open", "Открыть"},
      {"show_in_folder", "Show in Folder", "Показать в папке"},
      {"copy", "Copy", "Копировать"},
      {"copy_path", "Copy Path", "Копировать путь"},
      {"attachment_limit_reached", "Maximum {count} files allowed", "Максимум {count} файла"},
      {"compacted", "Compacted: {old_tokens} → {count} tokens", "Сжато: {old_tokens} → {count} токена"},
      {"notification_title", "Korvex-agent", "Korvex-agent"},
      {"tray_show", "Show", "Показать"},
      {"tray_exit", "Exit", "Выход"},
      {"tooltip_history", "Conversation history (Ctrl+H)", "История разговоров (Ctrl+H)"},
      {"history_title", "History", "История"},
      {"history_new", "New conversation", "Новый разговор"},
      {"tooltip_history_new", "Start a new conversation (Ctrl+N)", "Начать новый разговор (Ctrl+N)"},
      {"history_search", "Search conversations", "Поиск по разговорам"},
      {"history_search_clear", "Clear search", "Очистить поиск"},
      {"history_list", "Conversations", "Разговоры"},
      {"history_rename", "Rename", "Переименовать"},
      {"history_delete", "Delete", "Удалить"},
      {"history_today", "Today", "Сегодня"},
      {"history_yesterday", "Yesterday", "Вчера"},
      {"history_previous_week", "Previous 7 days", "Предыдущие 7 дней"},
      {"history_older", "Older", "Ранее"},
      {"history_empty", "No saved conversations yet", "Сохранённых разговоров пока нет"},
      {"history_no_results", "Nothing found", "Ничего не найдено"},
      {"history_untitled", "Untitled conversation", "Разговор без названия"},
      {"history_busy", "Wait until the answer is complete to switch conversations",
       "Дождитесь окончания ответа, чтобы сменить разговор"},
      {"history_delete_title", "Delete conversation", "Удаление разговора"},
      {"history_delete_question", "Delete the conversation \"{title}\"? This cannot be undone.",
       "Удалить разговор «{title}»? Это действие нельзя отменить."},
      {"history_cancel", "Cancel", "Отмена"},
      {"history_delete_all", "Delete all history", "Удалить всю историю"},
      {"history_delete_all_question", "Delete every saved conversation? This cannot be undone.",
       "Удалить все сохранённые разговоры? Это действие нельзя отменить."},
      {"history_read_only", "History is read-only: it was saved by a newer version of the program.",
       "История доступна только для чтения: она сохранена более новой версией программы."},
      {"history_damaged", "History is unavailable: the file {path} is damaged. It was left as it is.",
       "История недоступна: файл {path} повреждён. Он оставлен как есть."},
      {"history_not_a_file", "History is unavailable: {path} is not a regular file.",
       "История недоступна: {path} не является обычным файлом."},
      {"history_no_access", "History is unavailable: no permission to use {path}.",
       "История недоступна: нет доступа к {path}."},
      {"history_linked_read_only",
       "History is read-only: {path} is a link to another file, and nothing is written through a link. The file was "
       "left as it is.",
       "История доступна только для чтения: {path} — ссылка на другой файл, а через ссылку ничего не записывается. "
       "Файл оставлен как есть."},
      {"history_linked",
       "History is unavailable: {path} is a link to a file that holds no history of this program. It was left as it is.",
       "История недоступна: {path} — ссылка на файл, в котором нет истории этой программы. Он оставлен как есть."},
      {"history_foreign", "History is unavailable: {path} is another program's database. It was left as it is.",
       "История недоступна: {path} — база данных другой программы. Она оставлена как есть."},
      {"history_disk_full", "History is not being saved: the disk is full.",
       "История не сохраняется: диск заполнен."},
      {"history_failed", "History is unavailable: {path} could not be opened.",
       "История недоступна: не удалось открыть {path}."},
      {"chat_show_earlier", "Show earlier messages", "Показать более ранние сообщения"},
      {"history_error", "The history could not be changed.", "Не удалось изменить историю."},
  };
  return table;
}

// The counted keys' forms besides "other", which the table above holds (in Russian "other" is
// the form of fractions: "1,5 сообщения"). Every category of the language's rule has a form.
struct Counted {
  // Must equal the key of a row in rows(). plural_forms() joins the two tables by this name, and
  // an entry without a matching row is dropped without a message.
  const char* key;
  // Pairs of plural category and text. English needs just "one" here, since its rule has no
  // further category but "other".
  std::vector<std::pair<const char*, const char*>> en;
  // Russian whole numbers use three categories: 1 and 21 are "one", 2 and 22 are "few", 5 and 11
  // are "many". A category left out here would show the "other" text, which is worded for
  // fractions.
  std::vector<std::pair<const char*, const char*>> ru;
};

// A form needs the same placeholders as its row in the main table, not just {count}: the forms of
// "compacted" also hold {old_tokens}, because the same values are filled into whichever form is
// chosen.
const std::vector<Counted>& counted_rows() {
  static const std::vector<Counted> table = {
      {"tools_collapsed",
       {{"one", "Tools ({count} message)"}},
       {{"one", "Инструменты ({count} сообщение)"},
        {"few", "Инструменты ({count} сообщения)"},
        {"many", "Инструменты ({count} сообщений)"}}},
      {"tools_expanded",
       {{"one", "Tools ({count} message)"}},
       {{"one", "Инструменты ({count} сообщение)"},
        {"few", "Инструменты ({count} сообщения)"},
        {"many", "Инструменты ({count} сообщений)"}}},
      {"attachment_limit_reached",
       {{"one", "Maximum {count} file allowed"}},
       {{"one", "Максимум {count} файл"}, {"few", "Максимум {count} файла"}, {"many", "Максимум {count} файлов"}}},
      {"tool_server_connected",
       {{"one", "connected with {count} tool"}},
       {{"one", "подключён, {count} инструмент"},
        {"few", "подключён, {count} инструмента"},
        {"many", "подключён, {count} инструментов"}}},
      {"permission_line_count",
       {{"one", "The action has {count} line."}},
       {{"one", "Действие занимает {count} строку."},
        {"few", "Действие занимает {count} строки."},
        {"many", "Действие занимает {count} строк."}}},
      {"permission_blank_lines",
       {{"one", "⋯ {count} blank line ⋯"}},
       {{"one", "⋯ {count} пустая строка ⋯"}, {"few", "⋯ {count} пустые строки ⋯"}, {"many", "⋯ {count} пустых строк ⋯"}}},
      {"permission_blanks",
       {{"one", "⋯ {count} blank character ⋯"}},
       {{"one", "⋯ {count} пробельный символ ⋯"},
        {"few", "⋯ {count} пробельных символа ⋯"},
        {"many", "⋯ {count} пробельных символов ⋯"}}},
      {"compacted",
       {{"one", "Compacted: {old_tokens} → {count} token"}},
       {{"one", "Сжато: {old_tokens} → {count} токен"},
        {"few", "Сжато: {old_tokens} → {count} токена"},
        {"many", "Сжато: {old_tokens} → {count} токенов"}}},
  };
  return table;
}

// One rule object per language, made on first use and kept: select() on it is const.
const icu::PluralRules* plural_rules(const std::string& language) {
  // Guards the lookup and the insertion in the map. The returned pointer may be used after the
  // lock is released: entries are not erased or replaced, and a map keeps its elements in place as
  // it grows.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<icu::PluralRules>> made;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(language);
  if (it == made.end()) {
    UErrorCode status = U_ZERO_ERROR;
    // forLocale() hands over a new object that the caller must delete, hence the immediate
    // wrapping.
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(language.c_str()), status));
    // A failure is kept as a null entry, so later calls for this language return null at once
    // instead of trying again. Callers answer null with the category "other".
    if (U_FAILURE(status)) rules.reset();
    it = made.emplace(language, std::move(rules)).first;
  }
  return it->second.get();
}

// The phrase file is ours, but it is still read as untrusted data: bounded, and a damaged
// file gives empty tables instead of failing the interface.
constexpr std::size_t PHRASE_FILE_LIMIT = 1 << 20;

// Appends the file's bytes to out and tells whether they fit. On false, out may already hold part
// of the file, so the caller must not use it. The size is checked on the bytes actually read, not
// on a size asked beforehand, so a file that grows during the read is still bounded.
bool read_small_regular_file(const std::string& path, std::size_t limit, std::string& out) {
  OpenedFile opened = open_regular_file(path, "rb");
  if (!opened.file) return false;
  // The limit is tested after each chunk, so out can exceed it by at most one buffer. With a limit
  // of 1048576, a file of exactly that size fills 64 buffers and is accepted; one more byte makes
  // the 65th read push out over the limit and ends the loop.
  char buffer[16384];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, opened.file)) > 0) {
    out.append(buffer, got);
    if (out.size() > limit) break;
  }
  // Both ways out of the loop, end of data and limit exceeded, arrive here, so the handle is
  // closed before the result is decided.
  std::fclose(opened.file);
  return out.size() <= limit;
}

// Expects root[list] to be an object that maps language codes to arrays of strings, and takes what
// fits that shape. A wrong shape at the top gives an empty table, a language whose value is not an
// array is skipped, and entries that are not strings are dropped one by one.
PhraseTable phrases_from(const Json& root, const char* list) {
  PhraseTable table;
  // The order of the tests matters: root is const, so indexing it with a missing name cannot
  // create the member and must not happen before contains() has confirmed it.
  if (!root.is_object() || !root.contains(list) || !root[list].is_object()) return table;
  for (const auto& [code, entries] : root[list].items()) {
    if (!entries.is_array()) continue;
    // This creates the language's entry even when no string follows, so a table can hold an empty
    // list. tr_random() therefore tests for an empty list as well as for a missing language.
    std::vector<QString>& out = table[code];
    for (const Json& entry : entries)
      if (entry.is_string()) out.push_back(QString::fromStdString(entry.get<std::string>()));
  }
  return table;
}

const Json& phrase_file() {
  // Read and parsed once, then shared by both phrase tables. A failed read or parse leaves a null
  // value, which phrases_from() turns into an empty table; the result stays for the life of the
  // process, so a file repaired meanwhile is seen at the next start.
  static const Json root = [] {
    const std::string path = resource_path("gui/phrases.json");
    std::string bytes;
    if (!read_small_regular_file(path, PHRASE_FILE_LIMIT, bytes)) return Json();
    try {
      // parse() throws on malformed text. The exception is caught inside the initializer, because
      // one that escaped would reach the caller and leave the static uninitialized, to be tried
      // again on the next call.
      return Json::parse(bytes);
    } catch (const std::exception&) {
      return Json();
    }
  }();
  return root;
}

}  // namespace

// The codes that settings and set_language() may use, in the order cycle_language() steps through
// them. Another language also needs a text column in Row and in Counted, the lines that copy those
// columns in translations() and plural_forms(), and a symbol below; without its column, get()
// would show English under the new code.
const std::vector<std::string> LANGUAGES = {"en", "ru"};
const std::map<std::string, QString> LANGUAGE_SYMBOLS = {{"en", QStringLiteral("EN")}, {"ru", QStringLiteral("RU")}};

// Built on first use, and thread-safe as a local static. The web address is read at that moment,
// so the link in the login hint does not follow a later change of it.
const TranslationTable& translations() {
  static const TranslationTable table = [] {
    TranslationTable t;
    for (const Row& row : rows()) {
      t["en"][row.key] = QString::fromUtf8(row.en);
      t["ru"][row.key] = QString::fromUtf8(row.ru);
    }
    // Appended after the loop, since the loop assigns the texts and would overwrite a link added
    // earlier. The row's text ends with a space for this reason.
    t["en"]["login_key_hint"] += key_link();
    t["ru"]["login_key_hint"] += key_link();
    return t;
  }();
  return table;
}

const std::vector<std::string>& translation_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const Row& row : rows()) k.emplace_back(row.key);
    return k;
  }();
  return keys;
}

// Joins the two tables into language, key, category, text. The "other" form is stored for each key
// found here, and counted_form() relies on that when it falls back.
const PluralForms& plural_forms() {
  static const PluralForms forms = [] {
    PluralForms f;
    for (const Row& row : rows()) {
      for (const Counted& counted : counted_rows()) {
        // The keys are C strings, so one side is wrapped in a string_view to compare the
        // characters; == on the bare pointers would compare addresses.
        if (std::string_view(counted.key) != row.key) continue;
        f["en"][row.key]["other"] = QString::fromUtf8(row.en);
        f["ru"][row.key]["other"] = QString::fromUtf8(row.ru);
        for (const auto& [category, text] : counted.en) f["en"][row.key][category] = QString::fromUtf8(text);
        for (const auto& [category, text] : counted.ru) f["ru"][row.key][category] = QString::fromUtf8(text);
      }
    }
    return f;
  }();
  return forms;
}

// Takes the number as the text the user will see, not as a value, because the written form decides
// the category. In Russian "21" gives "one", "5" gives "many" and "1,5" gives "other". Text that
// is not a plain number, such as "12 000" with a space or "12k", gives "other".
std::string plural_category(const std::string& language, const QString& number) {
  // The digits as shown: a sign, the whole part and the fraction digits, which the rules read
  // (in English "1" is "one" and "1.0" is "other"); a decimal comma is read as a point.
  static const QRegularExpression plain(
      QRegularExpression::anchoredPattern(QStringLiteral("-?([0-9]{1,18})(?:[.,]([0-9]{1,9}))?")));
  const QRegularExpressionMatch m = plain.match(number);
  const icu::PluralRules* rules = plural_rules(language);
  // The pattern takes up to 18 whole digits and 9 fraction digits; longer numbers take this way
  // out too, as does a language whose rules could not be made.
  if (!m.hasMatch() || !rules) return "other";
  // Zero when there is no fraction, since a group that did not take part in the match has length
  // 0.
  const int fraction_digits = static_cast<int>(m.capturedLength(2));
  UErrorCode status = U_ZERO_ERROR;
  // Works on a copy, as replace() changes the string in place. ICU's decimal parser expects a
  // point: "1,5" becomes "1.5".
  const std::string digits = QString(number).replace(QLatin1Char(','), QLatin1Char('.')).toStdString();
  // The fixed fraction keeps trailing zeros that default formatting would drop. For "1.0"
  // fraction_digits is 1, so the rules see one fraction digit and English answers "other"; without
  // it they would see 1 and answer "one". The root locale is enough here because the language is
  // already in the rules.
  const icu::number::FormattedNumber formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getRoot())
                                                     .precision(icu::number::Precision::fixedFraction(fraction_digits))
                                                     .formatDecimal(icu::StringPiece(digits), status);
  const icu::UnicodeString category = rules->select(formatted, status);
  // One test covers both calls: ICU functions do nothing when they are handed a status that
  // already holds an error.
  if (U_FAILURE(status)) return "other";
  std::string out;
  category.toUTF8String(out);
  return out;
}

// Lists the categories the language's rule can give: "one" and "other" for English; "one", "few",
// "many" and "other" for Russian. This is the set of forms a counted key needs in that language.
std::vector<std::string> plural_categories(const std::string& language) {
  std::vector<std::string> out;
  const icu::PluralRules* rules = plural_rules(language);
  if (!rules) return {"other"};
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
  if (U_FAILURE(status) || !keywords) return {"other"};
  // next() returns null at the end. The string it returns belongs to the enumeration and may
  // change on the following call, so it is copied into out straight away.
  while (const char* keyword = keywords->next(nullptr, status)) {
    if (U_FAILURE(status)) break;
    out.emplace_back(keyword);
  }
  return out;
}

// A missing or damaged phrase file, or one without this list, gives an empty table here, and
// tr_random() then shows "...".
const PhraseTable& thinking_phrases() {
  static const PhraseTable table = phrases_from(phrase_file(), "thinking_phrases");
  return table;
}

const PhraseTable& working_phrases() {
  static const PhraseTable table = phrases_from(phrase_file(), "working_phrases");
  return table;
}

// Fills all placeholders or none. If a name in the text has no value, the template comes back
// unchanged, so a half-filled sentence is not shown; values the text does not mention are ignored.
// Inserted values are not searched again, so a file name containing "{path}" appears literally.
QString fill_placeholders(const QString& text, const TrValues& values) {
  if (values.empty()) return text;
  // A name must follow the brace directly. The JSON sample in "tool_server_needs_client_id" has a
  // quote after its brace, so it is not taken for a placeholder.
  static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
  QString out;
  // End of the part already copied. In "Log of {name}" the match covers positions 7 to 13: the
  // text from 0 to 7 is copied, the value is added, and last becomes 13, where the remaining text
  // starts.
  qsizetype last = 0;
  auto it = placeholder.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const auto value = values.find(m.captured(1));
    // Returns the original text and discards what out has collected so far.
    if (value == values.end()) return text;
    out += text.mid(last, m.capturedStart() - last);
    out += value->second;
    last = m.capturedEnd();
  }
  out += text.mid(last);
  return out;
}

namespace {

// The form of a counted key that `count` calls for; null for a key that is not counted.
const QString* counted_form(const std::string& language, const std::string& key, const QString& count) {
  // The result points into this static table, so it stays valid after the call and must not be
  // freed.
  const PluralForms& all = plural_forms();
  const auto keys = all.find(language);
  if (keys == all.end()) return nullptr;
  const auto forms = keys->second.find(key);
  if (forms == keys->second.end()) return nullptr;
  const auto form = forms->second.find(plural_category(language, count));
  // at() does not throw here, because plural_forms() stores "other" for each key it holds. The
  // fallback is used when the category has no form of its own.
  return form == forms->second.end() ? &forms->second.at("other") : &form->second;
}

}  // namespace

// The settings may be null; the language then keeps its initial value until attach_settings() is
// called. The pointer is used again on each change of language, so the object must still exist
// then.
TranslationManager::TranslationManager(LocalSettings* settings) : _settings(settings) { _load(); }

// The stored language replaces the current one without a notification. Texts fetched earlier stay
// as they were, so settings are best attached before widgets ask for their texts.
void TranslationManager::attach_settings(LocalSettings* settings) {
  _settings = settings;
  _load();
}

void TranslationManager::_load() {
  if (!_settings) return;
  const std::string stored = _settings->language();
  // A stored code that is not in LANGUAGES is ignored and the current language stays. The stored
  // value is not corrected here; it is overwritten at the next change of language.
  if (std::find(LANGUAGES.begin(), LANGUAGES.end(), stored) != LANGUAGES.end()) _language = stored;
}

QString TranslationManager::symbol() const {
  const auto it = LANGUAGE_SYMBOLS.find(_language);
  return it == LANGUAGE_SYMBOLS.end() ? QStringLiteral("EN") : it->second;
}

// Falls back in steps: the current language, then English if that language has no table, then the
// key itself as the text. An unknown key therefore shows up on screen under its own name.
QString TranslationManager::get(const std::string& key, const TrValues& values) const {
  const TranslationTable& all = translations();
  auto table = all.find(_language);
  if (table == all.end()) table = all.find("en");
  const auto text = table->second.find(key);
  if (text == table->second.end()) return QString::fromStdString(key);
  // The value named "count" selects the plural form as well as filling its place. In Russian
  // "tools_collapsed" with "3" takes the "few" form and reads "Инструменты (3 сообщения)"; with
  // "5" it takes "many" and reads "Инструменты (5 сообщений)". A counted key asked for without a
  // count uses the main table's text.
  const auto count = values.find(QStringLiteral("count"));
  if (count != values.end()) {
    // Passes the language of the table found, not _language: after a fallback to English, the
    // English rule has to choose among the English forms.
    if (const QString* form = counted_form(table->first, key, count->second)) return fill_placeholders(*form, values);
  }
  return fill_placeholders(text->second, values);
}

void TranslationManager::set_language(const std::string& code) {
  // Choosing the current language again neither writes the settings nor notifies listeners.
  if (code == _language) return;
  if (std::find(LANGUAGES.begin(), LANGUAGES.end(), code) == LANGUAGES.end()) return;
  _language = code;
  _changed();
}

void TranslationManager::cycle_language() {
  auto it = std::find(LANGUAGES.begin(), LANGUAGES.end(), _language);
  // An unknown language starts again at index 0. Otherwise the index moves one on and the
  // remainder below wraps it: "en" is 0, so 1 gives "ru"; "ru" is 1, so 2 % 2 gives 0, "en".
  const std::size_t index = it == LANGUAGES.end() ? 0 : static_cast<std::size_t>(it - LANGUAGES.begin()) + 1;
  _language = LANGUAGES[index % LANGUAGES.size()];
  _changed();
}

// Callers set _language first, because listeners react to notify() by fetching their texts again
// and must get the new language.
void TranslationManager::_changed() {
  if (_settings) _settings->set_language(_language);
  notify();
}

// The first call creates the manager, with or without settings. Settings passed later are attached
// if it has none yet; once it has some, others passed in are ignored. Creation takes no lock, so
// the first call must be over before another thread makes one.
TranslationManager& get_translation_manager(LocalSettings* settings) {
  static TranslationManager* manager = nullptr;  // never destroyed: widgets call it to the end
  if (!manager) {
    manager = new TranslationManager(settings);
  } else if (settings && !manager->has_settings()) {
    manager->attach_settings(settings);
  }
  return *manager;
}

// Usable before the settings exist: the first call then creates a manager in its initial language,
// and a later get_translation_manager() call with settings supplies the stored one.
QString tr(const std::string& key, const TrValues& values) { return get_translation_manager().get(key, values); }

// Picks one phrase at random in the current language, then tries English, then gives "...". A
// language present with an empty list counts as missing.
QString tr_random(const PhraseTable& table) {
  auto list = table.find(get_translation_manager().language());
  if (list == table.end() || list->second.empty()) list = table.find("en");
  if (list == table.end() || list->second.empty()) return QStringLiteral("...");
  const auto& phrases = list->second;
  // bounded(n) returns a value from 0 to n - 1, so the index is in range; the tests above have
  // made sure that n is at least 1.
  return phrases[QRandomGenerator::global()->bounded(static_cast<quint32>(phrases.size()))];
}

}  // namespace korvex
