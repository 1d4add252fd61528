#include "skills/builtin/python_sandbox.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <QFuture>
#include <QObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "common/async_event.h"
#include "common/child_process.h"
#include "common/paths.h"
#include "common/resources.h"
#include "common/text.h"
#include "common/text_io.h"
#include "common/truncate.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "skills/utils/arguments.h"
#include "skills/utils/call_paths.h"

namespace korvex {

// ---- the turn queue ----

struct TurnQueue::Waiter {
  std::shared_ptr<AsyncEvent> event = AsyncEvent::create();
  // Tells a grant from a cancel, because both wake the waiter through the same event.
  bool granted = false;
};

// Gives the turn at once when the queue is free, otherwise waits in order of arrival. A cancelled
// call gets an empty Turn, which callers must test before they touch the sandbox. No lock guards
// busy_ and waiters_, so calls have to stay on one thread.
QCoro::Task<TurnQueue::Turn> TurnQueue::take(CancelTokenPtr cancel) {
  if (cancel && cancel->is_cancelled()) co_return Turn();
  if (!busy_) {
    busy_ = true;
    co_return Turn(this);
  }
  // Shared by the queue, this coroutine and the cancel handler, so it stays alive whichever of
  // them lets go first.
  auto waiter = std::make_shared<Waiter>();
  waiters_.push_back(waiter);
  // The context object of the connection: when this coroutine ends, its destruction disconnects
  // the handler, and a long-lived token does not gather handlers of finished waits.
  QObject scope;
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, &scope, [waiter] { waiter->event->set(); });
  co_await waiter->event->wait();
  // Checked before the token, because a cancel can arrive after the grant. The Turn has to be
  // built even then: its destruction is what passes the turn on, and without it busy_ would stay
  // true and the queue would stand still.
  if (waiter->granted) {
    Turn turn(this);
    // Handed over just as the call was abandoned: pass it straight on.
    if (cancel && cancel->is_cancelled()) co_return Turn();
    co_return turn;
  }
  // Woken by a cancel alone. Left in the list, this waiter would later be granted a turn that
  // nobody takes up or gives back.
  std::erase(waiters_, waiter);
  co_return Turn();
}

// Hands the turn to the oldest waiter, or frees the queue when there is none. busy_ stays true
// during a hand-over, so a newcomer cannot slip in before the waiter wakes: with A holding and B
// and C waiting, A's release grants B, and a call from D lines up behind C.
void TurnQueue::_pass_on() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  // Set before the event, since the waiter reads it as soon as it wakes.
  next->granted = true;
  next->event->set();
}

// ---- the skill ----

namespace {
namespace fs = std::filesystem;

constexpr const char* PYTHON_DOWNLOAD_SITE = "https://www.python.org/downloads/";
constexpr int PIP_BOOTSTRAP_TIMEOUT = 300;
constexpr int PIP_LIST_TIMEOUT = 15;
// A day: longer limits are almost certainly a mistake in the arguments.
constexpr long long MAX_TIMEOUT = 24 * 60 * 60;
// Of each stream only the first SHELL_MAX_OUTPUT characters are reported: this many bytes
// hold them in any UTF-8 text and show whether there was more, so a flood of output never
// fills the memory while the interpreter runs.
constexpr std::size_t CAPTURE_BYTES = 4 * static_cast<std::size_t>(settings::SHELL_MAX_OUTPUT) + 4;
const char* const TRUNCATION_MARK = "\n... (truncated)";

fs::path korvex_home() { return path_from_text(settings::KORVEX_HOME()); }
fs::path venv_dir() { return path_from_text(settings::SANDBOX_VENV_DIR()); }
fs::path scripts_dir() { return path_from_text(settings::SANDBOX_SCRIPTS_DIR()); }

// Does not follow links, so a link whose target is gone still counts as present and gets removed
// rather than blocking the path.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, unlike exists_here. A venv's python3 is often a link to the system's interpreter;
// when that one disappears, the sandbox stops being ready and is built again.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

#ifdef _WIN32
fs::path runtime_dir() { return korvex_home() / "python-runtime"; }
fs::path packages_dir() { return korvex_home() / "python-packages"; }
// An empty path means there is no resource folder, so callers test for that before they use the
// result.
fs::path data_file(const std::string& name) {
  if (resource_dir().empty()) return {};
  return path_from_text(resource_path(name));
}
// The embedded runtime is used once it is unpacked or when the program ships it. A build
// without it falls back to a venv from the system's Python, whose own interpreter then runs
// the code: the embedded interpreter would never appear.
bool uses_embedded_runtime() {
  if (is_file(runtime_dir() / "python.exe")) return true;
  const fs::path zip = data_file("python-embed.zip");
  return !zip.empty() && is_file(zip);
}
#endif

// The one place that names the interpreter: the readiness test and the children both go through
// it, so they cannot disagree about which one is meant.
fs::path sandbox_python() {
#ifdef _WIN32
  if (uses_embedded_runtime()) return runtime_dir() / "python.exe";
  return venv_dir() / "Scripts" / "python.exe";
#else
  return venv_dir() / "bin" / "python3";
#endif
}

// Looks only for the interpreter's file, anew on each call. Nothing is remembered, so a venv
// deleted by a reset is noticed by the next call.
bool sandbox_ready() { return is_file(sandbox_python()); }

QString qpath(const fs::path& p) { return qstr(path_text(p)); }

// What every child of the sandbox gets: the server's environment without the key.
QProcessEnvironment child_environment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("API_KEY"));
  return env;
}

// Eight hexadecimal digits, as in "script_3f9a1c07.py", to keep the files of runs that go side by
// side apart.
std::string short_id() { return sstr(QUuid::createUuid().toString(QUuid::Id128).left(8)); }

// Common ground for every child started here: environment, time limit, cancel token and capture
// limit. Callers add what is special to them, such as the working directory, to the returned
// request.
ChildRequest child_request(const fs::path& program, QStringList arguments, int timeout_seconds, CancelTokenPtr cancel) {
  ChildRequest request;
  request.program = qpath(program);
  request.arguments = std::move(arguments);
  request.environment = child_environment();
  request.timeout = std::chrono::seconds(timeout_seconds);
  request.cancel = std::move(cancel);
  // With a limit of 1000 characters this would be 4004 bytes: room for 1000 characters of four
  // bytes and at least one more, which shows that the text was longer.
  request.keep_bytes = CAPTURE_BYTES;
#ifdef _WIN32
  // Output goes to files in the scripts folder rather than pipes, with a hidden console.
  std::error_code ec;
  // The folder is missing before first use and after a reset, and the two output files below need
  // it.
  fs::create_directories(scripts_dir(), ec);
  const std::string id = short_id();
  request.output_file = qpath(scripts_dir() / ("_out_" + id + ".txt"));
  request.error_file = qpath(scripts_dir() / ("_err_" + id + ".txt"));
  request.hidden_console = true;
#endif
  return request;
}

// Decodes before cutting, so that the limit applies to text and not to raw bytes.
std::string cut_stream(const std::string& bytes) {
  return cut_head(decode_text(bytes), settings::SHELL_MAX_OUTPUT, TRUNCATION_MARK);
}

// Removing a venv touches thousands of files: done off the loop, so other calls go on.
// Gives the error's message when something could not be removed.
QCoro::Task<std::optional<std::string>> remove_tree(fs::path p) {
  // The path is captured by value because the work happens on a pool thread.
  QFuture<std::optional<std::string>> future = QtConcurrent::run([p]() -> std::optional<std::string> {
    try {
      // A path that does not exist is no error for remove_all, so only a real failure to delete
      // gives a message.
      fs::remove_all(p);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
  std::optional<std::string> failure = co_await future;
  co_return failure;
}

// The script of one run; deleted however the run ends.
struct ScriptFile {
  // Keep it in one named variable for as long as the child needs the file, since the destructor
  // deletes it. An empty path deletes nothing, and a failed deletion is ignored because the result
  // is already settled by then.
  fs::path path;
  ~ScriptFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Creates the folder if needed and returns an error text, or no value on success. Binary mode
// writes the code byte for byte, without changing its line ends.
std::optional<std::string> write_script(const fs::path& path, const std::string& code) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return "Cannot create " + path_text(path.parent_path()) + ": " + ec.message();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << code;
  // Closed before the test, so that an error met only while flushing, such as a full disk, is seen
  // as well.
  out.close();
  if (!out) return "Cannot write " + path_text(path);
  return std::nullopt;
}

// Reports both a wrong type and a value out of range through error, which callers must check
// before they use the result. Without an error the value is set, because a missing argument takes
// the fallback. 1 and 86400 pass; 0 and 86401 are refused.
Arg<long long> timeout_arg(const Json& args, int fallback, std::optional<std::string>* error) {
  Arg<long long> t = integer_arg(args, "timeout");
  if (t.error) {
    *error = *t.error;
    return t;
  }
  const long long value = t.value_or(fallback);
  if (value <= 0 || value > MAX_TIMEOUT)
    *error = "Invalid argument: timeout must be more than 0 and at most " + std::to_string(MAX_TIMEOUT) +
             " seconds, got " + std::to_string(value);
  t.value = value;
  return t;
}

// The first "python3" or "python" on the search path; on Windows a store alias is no
// interpreter, and the usual per-user installations are tried after the path.
std::optional<fs::path> find_system_python() {
  // python3 is tried first, since on some systems plain "python" is still Python 2.
  for (const char* name : {"python3", "python"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty() && !found.contains(QStringLiteral("WindowsApps"))) return path_from_text(sstr(found));
  }
#ifdef _WIN32
  const fs::path base = path_from_text(home_dir()) / "AppData" / "Local" / "Programs" / "Python";
  for (const char* version : {"Python313", "Python312", "Python311"}) {
    const fs::path candidate = base / version / "python.exe";
    if (is_file(candidate)) return candidate;
  }
#endif
  return std::nullopt;
}

}  // namespace

std::string PythonSandboxSkill::description() const {
  return "Execute Python code in an isolated sandbox environment. Actions:\n"
         "- execute: Run Python code. Example: {\"action\": \"execute\", \"code\": \"print(42)\"}\n"
         "  Optional: cwd (working directory), timeout (seconds)\n"
         "- install: Install packages via pip. Example: {\"action\": \"install\", \"packages\": \"requests numpy\"}\n"
         "- reset: Wipe sandbox environment and start fresh. Example: {\"action\": \"reset\"}\n"
         "\n"
         "The sandbox has its own Python virtual environment at ~/korvex/python-env/.\n"
         "Install packages first if your code needs external libraries.";
}

Json PythonSandboxSkill::parameters() const {
  auto prop = [](const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  Json action = Json::object();
  action["type"] = "string";
  // Has to match the names that execute() compares with.
  action["enum"] = Json::array({"execute", "install", "reset"});
  action["description"] = "Operation: execute (run code), install (pip install), reset (wipe venv)";
  Json props = Json::object();
  props["action"] = std::move(action);
  props["code"] = prop("string", "Python code to execute (for execute action)");
  props["packages"] = prop("string", "Space-separated package names to install, e.g. 'requests numpy pandas==2.0'");
  props["cwd"] = prop("string", "Working directory for code execution (optional, defaults to ~/korvex)");
  // The defaults here are plain text. The ones in force are SANDBOX_EXEC_TIMEOUT and
  // SANDBOX_INSTALL_TIMEOUT, so a change there needs a change here.
  props["timeout"] = prop("integer", "Timeout in seconds (default: 60 for execute, 120 for install)");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // code and packages are each needed by one action only, so the action itself checks for them.
  schema["required"] = Json::array({"action"});
  return schema;
}

QCoro::Task<SkillResult> PythonSandboxSkill::execute(SkillContext ctx, Json arguments) {
  const Arg<std::string> action_arg = text_arg(arguments, "action");
  if (action_arg.error) co_return SkillResult::failure(*action_arg.error);
  // A missing action becomes an empty name and ends in the "Unknown action" answer, which lists
  // the valid ones.
  const std::string action = action_arg.value_or("");
  if (action == "execute") {
    SkillResult r = co_await _execute_code(std::move(ctx), std::move(arguments));
    co_return r;
  }
  if (action == "install") {
    SkillResult r = co_await _install(std::move(ctx), std::move(arguments));
    co_return r;
  }
  if (action == "reset") {
    SkillResult r = co_await _reset(std::move(ctx));
    co_return r;
  }
  co_return SkillResult::failure("Unknown action: " + action + ". Use: execute, install, reset");
}

// ---- set-up ----

QCoro::Task<std::optional<std::string>> PythonSandboxSkill::_ready_for_run(SkillContext ctx) {
  // A ready sandbox that nobody is changing right now needs no turn: runs go side by side.
  if (!turns_.busy() && sandbox_ready()) co_return std::nullopt;
  // Waits for an install, a reset or another set-up to finish. When two first runs arrive
  // together, one creates the environment and the other waits, then finds it ready in _make_ready.
  // The turn ends with this method, so the script itself runs without it.
  TurnQueue::Turn turn = co_await turns_.take(ctx.cancel);
  if (!turn) co_return std::string("Cancelled");
  std::optional<std::string> failure = co_await _make_ready(ctx);
  co_return failure;
}

// The caller must hold the turn, because the set-up may delete and rebuild the folder.
QCoro::Task<std::optional<std::string>> PythonSandboxSkill::_make_ready(SkillContext ctx) {
  // Asked again here, since the state may have changed while the caller waited for its turn.
  if (sandbox_ready()) co_return std::nullopt;
#ifdef _WIN32
  if (uses_embedded_runtime()) {
    std::optional<std::string> failure = co_await _unpack_runtime(ctx);
    co_return failure;
  }
#endif
  std::optional<std::string> failure = co_await _create_venv(ctx);
  co_return failure;
}

// Builds the venv from the system's Python, removing whatever stood in its place. The interpreter
// is looked up first, so nothing is deleted when there is none to build with.
QCoro::Task<std::optional<std::string>> PythonSandboxSkill::_create_venv(SkillContext ctx) {
  co_await notify(ctx, "Creating Python sandbox environment...");
  const std::optional<fs::path> system_python = find_system_python();
  if (!system_python) co_return "Python not found. Install Python from " + std::string(PYTHON_DOWNLOAD_SITE);

  const fs::path env_dir = venv_dir();
  if (exists_here(env_dir)) {
    // What an earlier attempt left half-made.
    std::optional<std::string> stuck = co_await remove_tree(env_dir);
    if (stuck) co_return "Failed to create sandbox: " + *stuck;
  }

  QStringList arguments = {QStringLiteral("-m"), QStringLiteral("venv"), qpath(env_dir)};
  ChildRequest request = child_request(*system_python, std::move(arguments), settings::SANDBOX_CREATE_TIMEOUT, ctx.cancel);
  const ChildOutcome run = co_await run_child(std::move(request));

  std::optional<std::string> failure;
  switch (run.end) {
    case ChildOutcome::End::timed_out:
      failure = "Sandbox creation timed out after " + std::to_string(settings::SANDBOX_CREATE_TIMEOUT) + "s";
      break;
    case ChildOutcome::End::cancelled:
      failure = "Failed to create sandbox: Cancelled";
      break;
    case ChildOutcome::End::failed_to_start:
      failure = "Failed to create sandbox: " + run.start_error;
      break;
    case ChildOutcome::End::exited:
      if (run.exit_code != 0) {
        // Python's own message is preferred; the exit code is given only when stderr holds nothing
        // but white space.
        const std::string reason = trim(decode_text(run.err));
        failure = "Failed to create sandbox: " +
                  (reason.empty() ? "venv creation failed (exit code " + std::to_string(run.exit_code) + ")" : reason);
      }
      break;
  }
  // Timeouts and cancels come here too, not only failed commands. The first reason is the one
  // reported, even if the clean-up fails as well.
  if (failure) {
    // A failed venv may still hold its interpreter; left in place it would pass for a ready
    // sandbox (without pip) on the next call.
    std::optional<std::string> ignored = co_await remove_tree(env_dir);
    (void)ignored;
  }
  co_return failure;
}

#ifdef _WIN32
// Extracts the shipped archive, then edits the interpreter's path file, and finally checks that
// the interpreter is there. Needs the turn, like _create_venv.
QCoro::Task<std::optional<std::string>> PythonSandboxSkill::_unpack_runtime(SkillContext ctx) {
  co_await notify(ctx, "Setting up Python runtime...");
  const fs::path zip = data_file("python-embed.zip");
  const fs::path runtime = runtime_dir();
  std::error_code ec;
  // tar changes into the folder given with -C but does not create it.
  fs::create_directories(runtime, ec);
  if (ec) co_return "Failed to extract Python: " + ec.message();

  // The system's own archiver (Windows 10 and later) reads ZIP files.
  const QString system_root = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
  const fs::path tar = path_from_text(sstr(system_root)) / "System32" / "tar.exe";
  QStringList arguments = {QStringLiteral("-xf"), qpath(zip), QStringLiteral("-C"), qpath(runtime)};
  ChildRequest request = child_request(tar, std::move(arguments), settings::SANDBOX_CREATE_TIMEOUT, ctx.cancel);
  const ChildOutcome run = co_await run_child(std::move(request));
  if (run.end == ChildOutcome::End::failed_to_start) co_return "Failed to extract Python: " + run.start_error;
  if (run.end == ChildOutcome::End::timed_out) co_return std::string("Failed to extract Python: timed out");
  if (run.end == ChildOutcome::End::cancelled) co_return std::string("Failed to extract Python: Cancelled");
  if (run.exit_code != 0) {
    const std::string reason = trim(decode_text(run.err));
    co_return "Failed to extract Python: " +
              (reason.empty() ? "the archiver ended with exit code " + std::to_string(run.exit_code) : reason);
  }

  // The path file decides where the embedded interpreter looks for modules: let it run
  // site and see the folder that installs go to.
  const fs::path packages = packages_dir();
  fs::create_directories(packages, ec);
  if (ec) co_return "Failed to set up Python: " + ec.message();
  const std::string packages_text = path_text(packages);
  for (const auto& entry : fs::directory_iterator(runtime, ec)) {
    const std::string file_name = path_text(entry.path().filename());
    // Picks names such as "python312._pth". The length test asks for 11 characters, 6 for "python"
    // and 5 for "._pth", so that the two parts cannot overlap and the subtraction below cannot
    // wrap around.
    if (file_name.rfind("python", 0) != 0 || file_name.size() < 11 ||
        file_name.compare(file_name.size() - 5, 5, "._pth") != 0 || !is_file(entry.path()))
      continue;
    std::string bytes;
    {
      // The block closes the file before it is opened again for writing.
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in && !in.eof()) co_return "Failed to set up Python: cannot read " + path_text(entry.path());
    }
    // Doing this twice does no harm: once the mark is gone, the search finds nothing to replace.
    std::string text = replace_all(decode_text(std::move(bytes)), "#import site", "import site");
    // The folder is added only when the file does not name it yet, so a repeated set-up does not
    // pile up lines. Line ends at the end of the text are taken off first, so the new entry
    // follows the last one without a gap.
    if (text.find(packages_text) == std::string::npos) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      text += "\n" + packages_text + "\n";
    }
    std::ofstream out(entry.path(), std::ios::binary | std::ios::trunc);
    out << native_line_ends(text);
    out.close();
    if (!out) co_return "Failed to set up Python: cannot write " + path_text(entry.path());
  }
  // The archiver can succeed on an archive that lacks the interpreter, so its exit code alone does
  // not prove that the set-up worked.
  if (!sandbox_ready()) co_return std::string("Failed to extract Python: python.exe is not in the archive");
  co_return std::nullopt;
}

// Gives the embedded interpreter its pip. The pip folder serves as the sign that this was done
// before, and as a reset leaves the runtime alone, it is normally needed once. Called with the
// turn held and the runtime unpacked, since the helper script is written into the runtime's
// folder.
QCoro::Task<std::optional<std::string>> PythonSandboxSkill::_bootstrap_pip(SkillContext ctx) {
  const fs::path runtime = runtime_dir();
  if (exists_here(runtime / "Lib" / "site-packages" / "pip")) co_return std::nullopt;
  const fs::path get_pip = data_file("get-pip.py");
  if (get_pip.empty() || !is_file(get_pip)) co_return std::string("get-pip.py not found. Reinstall the application.");
  co_await notify(ctx, "Installing pip (first time)...");

  // The bootstrap runs in a child of the embedded interpreter so that its exit code, not
  // whatever get-pip does to the running interpreter, is what we see.
  ScriptFile helper{runtime / "_bootstrap_pip.py"};
  const std::optional<std::string> written = write_script(
      helper.path,
      "import subprocess\nimport sys\n\nsys.exit(subprocess.call([sys.executable, sys.argv[1], \"--quiet\"]))\n");
  if (written) co_return "pip installation failed: " + *written;
  // The helper sees the path of get-pip.py as sys.argv[1] and ends with the exit code of the child
  // it starts.
  QStringList arguments = {qpath(helper.path), qpath(get_pip)};
  ChildRequest request = child_request(sandbox_python(), std::move(arguments), PIP_BOOTSTRAP_TIMEOUT, ctx.cancel);
  const ChildOutcome run = co_await run_child(std::move(request));
  switch (run.end) {
    case ChildOutcome::End::timed_out:
      co_return "pip installation timed out (" + std::to_string(PIP_BOOTSTRAP_TIMEOUT) + "s)";
    case ChildOutcome::End::cancelled:
      co_return std::string("pip installation failed: Cancelled");
    case ChildOutcome::End::failed_to_start:
      co_return "pip installation failed: " + run.start_error;
    case ChildOutcome::End::exited:
      break;
  }
  if (run.exit_code != 0) co_return "pip bootstrap failed: " + trim(decode_text(run.err));
  co_return std::nullopt;
}
#endif

// ---- the actions ----

QCoro::Task<SkillResult> PythonSandboxSkill::_execute_code(SkillContext ctx, Json args) {
  const Arg<std::string> code = text_arg(args, "code");
  if (code.error) co_return SkillResult::failure(*code.error);
  if (!code.present() || code->empty()) co_return SkillResult::failure("code is required for execute action");
  const Arg<std::string> cwd = text_arg(args, "cwd");
  if (cwd.error) co_return SkillResult::failure(*cwd.error);
  std::optional<std::string> bad_timeout;
  const Arg<long long> timeout_value = timeout_arg(args, settings::SANDBOX_EXEC_TIMEOUT, &bad_timeout);
  if (bad_timeout) co_return SkillResult::failure(*bad_timeout);
  const long long timeout = *timeout_value;

  std::optional<std::string> not_ready = co_await _ready_for_run(ctx);
  if (not_ready) co_return SkillResult::failure(*not_ready);

  ScriptFile script{scripts_dir() / ("script_" + short_id() + ".py")};
  const std::optional<std::string> written = write_script(script.path, *code);
  if (written) co_return SkillResult::failure(*written);

  co_await notify(ctx, "Running Python code...");
  QStringList arguments = {QStringLiteral("-u"), qpath(script.path)};
  ChildRequest request = child_request(sandbox_python(), std::move(arguments), static_cast<int>(timeout), ctx.cancel);
  const bool own_folder = cwd.present() && !cwd->empty();
  request.working_directory =
      own_folder ? qpath(resolve_tool_path("python", "execute", "cwd", *cwd)) : qpath(korvex_home());
  request.environment.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
#ifdef _WIN32
  if (uses_embedded_runtime()) request.environment.insert(QStringLiteral("PYTHONPATH"), qpath(packages_dir()));
#endif
  // The setting is read at each call: a switch on the settings page applies to the next run.
  const LocalSettings choices;
  request.confinement = Confinement::for_command(sstr(request.working_directory), choices.confine_commands(),
                                                 choices.commands_use_network());
  const std::shared_ptr<const Confinement> confinement = request.confinement;
  const ChildOutcome run = co_await run_child(std::move(request));

  switch (run.end) {
    case ChildOutcome::End::timed_out:
      co_return SkillResult::failure("Code execution timed out after " + std::to_string(timeout) + "s");
    case ChildOutcome::End::cancelled:
      co_return SkillResult::failure("Code execution cancelled");
    case ChildOutcome::End::failed_to_start:
      // The platform names the failed step ("chdir: ..."); the folder makes it actionable.
      co_return SkillResult::failure(own_folder && run.start_error.rfind("chdir", 0) == 0
                                         ? run.start_error + ": " + *cwd
                                         : run.start_error);
    case ChildOutcome::End::exited:
      break;
  }
  const std::string out = cut_stream(run.out);
  const std::string err = cut_stream(run.err);
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back(out);
  if (!err.empty()) parts.push_back("stderr:\n" + err);
  if (run.exit_code != 0 && err.empty()) parts.push_back("Exit code: " + std::to_string(run.exit_code));
  if (run.exit_code != 0 && confinement->state() == Confinement::State::confined && looks_refused(out + err))
    parts.push_back("(ran confined) " + confinement->line());
  Json meta = Json::object();
  meta["exit_code"] = run.exit_code;
  meta["confinement"] = confinement->line();
  const bool ok = run.exit_code == 0;
  co_return SkillResult(ok, parts.empty() ? "(no output)" : join_lines(parts),
                        ok ? std::nullopt : std::optional<std::string>("Code execution failed"), meta);
}

QCoro::Task<SkillResult> PythonSandboxSkill::_install(SkillContext ctx, Json args) {
  const Arg<std::string> packages = text_arg(args, "packages");
  if (packages.error) co_return SkillResult::failure(*packages.error);
  // Split at any white space; each item reaches pip as written (names, pins, paths, wheels).
  QStringList items = qstr(packages.value_or(""))
                          .split(QRegularExpression(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption),
                                 Qt::SkipEmptyParts);
  // A list of blanks names nothing to install: pip would only complain about its arguments.
  if (items.isEmpty()) co_return SkillResult::failure("packages is required for install action");
  std::optional<std::string> bad_timeout;
  const Arg<long long> timeout_value = timeout_arg(args, settings::SANDBOX_INSTALL_TIMEOUT, &bad_timeout);
  if (bad_timeout) co_return SkillResult::failure(*bad_timeout);
  const long long timeout = *timeout_value;

  // Held to the end of the method, the final listing included, so a run that arrives meanwhile
  // waits and does not meet half-written packages.
  TurnQueue::Turn turn = co_await turns_.take(ctx.cancel);
  if (!turn) co_return SkillResult::failure("Cancelled");
  co_await notify(ctx, "Installing: " + *packages);
  // Not _ready_for_run: that one would wait for a turn which this very call is holding, and never
  // get it.
  std::optional<std::string> not_ready = co_await _make_ready(ctx);
  if (not_ready) co_return SkillResult::failure(*not_ready);

  QStringList arguments = {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install"),
                           QStringLiteral("--quiet")};
  QStringList list_arguments = {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("list"),
                                QStringLiteral("--format=columns")};
#ifdef _WIN32
  if (uses_embedded_runtime()) {
    std::optional<std::string> no_pip = co_await _bootstrap_pip(ctx);
    if (no_pip) co_return SkillResult::failure(*no_pip);
    // Packages go to a folder outside the runtime, which lets a reset remove them without touching
    // the interpreter. With --target, pip leaves folders that already exist as they are unless
    // --upgrade is given. The listing has to be pointed at the same folder.
    arguments << QStringLiteral("--target") << qpath(packages_dir()) << QStringLiteral("--upgrade");
    list_arguments << QStringLiteral("--path") << qpath(packages_dir());
  }
#endif
  // Added after the options: "requests  numpy" arrives as the two items "requests" and "numpy".
  arguments << items;
  ChildRequest request = child_request(sandbox_python(), std::move(arguments), static_cast<int>(timeout), ctx.cancel);
  const ChildOutcome run = co_await run_child(std::move(request));
  switch (run.end) {
    case ChildOutcome::End::timed_out:
      co_return SkillResult::failure("pip install timed out after " + std::to_string(timeout) + "s");
    case ChildOutcome::End::cancelled:
      co_return SkillResult::failure("pip install cancelled");
    case ChildOutcome::End::failed_to_start:
      co_return SkillResult::failure(run.start_error);
    case ChildOutcome::End::exited:
      break;
  }

  const std::string out = cut_stream(run.out);
  const std::string err = cut_stream(run.err);
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back(out);
  if (!err.empty()) parts.push_back("stderr:\n" + err);
  const bool ok = run.exit_code == 0;
  // The listing is an extra with its own short limit. If it fails or is cancelled, it is left out
  // and the install still counts as done.
  if (ok) {
    ChildRequest list_request = child_request(sandbox_python(), std::move(list_arguments), PIP_LIST_TIMEOUT, ctx.cancel);
    const ChildOutcome listing = co_await run_child(std::move(list_request));
    if (listing.end == ChildOutcome::End::exited && listing.exit_code == 0)
      parts.push_back("Installed packages:\n" + cut_stream(listing.out));
  }
  co_return SkillResult(ok, parts.empty() ? "Installed: " + *packages : join_lines(parts),
                        ok ? std::nullopt : std::optional<std::string>("pip install failed"));
}

// Deletes the sandbox's folders under the turn and rebuilds nothing: the next run or install does
// that when it finds the interpreter missing.
QCoro::Task<SkillResult> PythonSandboxSkill::_reset(SkillContext ctx) {
  TurnQueue::Turn turn = co_await turns_.take(ctx.cancel);
  if (!turn) co_return SkillResult::failure("Cancelled");
  // The scripts folder may go as well, since write_script creates it again when needed.
  std::vector<fs::path> targets = {venv_dir(), scripts_dir()};
#ifdef _WIN32
  // The unpacked runtime and its pip stay: only what was added to it goes.
  targets.push_back(packages_dir());
#endif
  std::vector<std::string> removed;
  for (const fs::path& target : targets) {
    // Skipped folders stay out of the answer, which names only what was really deleted.
    if (!exists_here(target)) continue;
    // The first folder that cannot be removed ends the reset; those before it are already gone.
    std::optional<std::string> stuck = co_await remove_tree(target);
    // Not a result of the tool: the server reports it as the call's error.
    if (stuck) throw std::runtime_error(*stuck);
    removed.push_back(path_text(target));
  }
  if (removed.empty()) co_return SkillResult(true, "Sandbox was already clean (nothing to remove).");
  std::string listed;
  // The separator goes before each item but the first, giving "a, b" for two folders.
  for (std::size_t i = 0; i < removed.size(); ++i) listed += (i ? ", " : "") + removed[i];
  co_return SkillResult(true, "Sandbox reset. Removed: " + listed);
}

}  // namespace korvex
