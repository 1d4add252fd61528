// The shell action: one command through the platform's shell, bounded by a time limit.
#include <cmath>

#include <QDir>

#include "common/child_process.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/text_io.h"
#include "common/truncate.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "skills/builtin/local_pc.h"
#include "skills/utils/arguments.h"
#include "skills/utils/call_paths.h"

namespace korvex {

namespace {

// A day: longer limits are almost certainly a mistake in the arguments.
constexpr double MAX_SHELL_TIMEOUT = 24 * 60 * 60;

// Whole values below 1e15 are printed through long long, so 86400.0 reads "86400". The size test
// comes first and keeps the cast in range; NaN fails it and goes to json_number_text, as do
// fractions such as 0.5.
std::string seconds_text(double seconds) {
  if (std::fabs(seconds) < 1e15 && seconds == std::floor(seconds))
    return std::to_string(static_cast<long long>(seconds));
  return json_number_text(seconds);
}

}  // namespace

QCoro::Task<SkillResult> LocalPCSkill::_shell(SkillContext ctx, Json args) {
  const Arg<std::string> command = text_arg(args, "command");
  if (command.error) co_return SkillResult::failure(*command.error);
  if (!command.present() || trim(*command).empty()) co_return SkillResult::failure("command is required for shell action");
  const Arg<std::string> cwd = text_arg(args, "cwd");
  if (cwd.error) co_return SkillResult::failure(*cwd.error);
  const Arg<double> timeout_arg = number_arg(args, "timeout");
  if (timeout_arg.error) co_return SkillResult::failure(*timeout_arg.error);
  const double timeout = timeout_arg.value_or(settings::SHELL_TIMEOUT);
  if (!(timeout > 0) || timeout > MAX_SHELL_TIMEOUT)
    co_return SkillResult::failure("Invalid argument: timeout must be more than 0 and at most " +
                                   seconds_text(MAX_SHELL_TIMEOUT) + " seconds, got " + seconds_text(timeout));

  co_await notify(ctx, "Running: " + *command);

  ChildRequest request;
#ifdef Q_OS_WIN
  request.program = qEnvironmentVariable("COMSPEC", QStringLiteral("cmd.exe"));
  request.native_arguments = QStringLiteral("/c ") + qstr(*command);
#else
  request.program = QStringLiteral("/bin/sh");
  request.arguments = {QStringLiteral("-c"), qstr(*command)};
#endif
  // The folder the permission pipeline showed: the one rule that resolves every path argument.
  if (cwd.present() && !cwd->empty())
    request.working_directory = qstr(path_text(resolve_tool_path("local_pc", "shell", "cwd", *cwd)));
  request.environment = QProcessEnvironment::systemEnvironment();
  request.environment.remove(QStringLiteral("API_KEY"));
  request.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
  request.cancel = ctx.cancel;
  // The setting is read at each call: a switch on the settings page applies to the next command.
  const LocalSettings choices;
  request.confinement = Confinement::for_command(sstr(request.working_directory), choices.confine_commands(),
                                                 choices.commands_use_network());
  const std::shared_ptr<const Confinement> confinement = request.confinement;

  const ChildOutcome run = co_await run_child(std::move(request));
  const std::size_t limit = settings::SHELL_MAX_OUTPUT;

  switch (run.end) {
    case ChildOutcome::End::failed_to_start:
      // The platform names the failed step ("chdir: ..."); the folder makes it actionable.
      co_return SkillResult::failure(cwd.present() && run.start_error.rfind("chdir", 0) == 0
                                         ? run.start_error + ": " + *cwd
                                         : run.start_error);
    case ChildOutcome::End::cancelled:
      co_return SkillResult::failure("Command cancelled");
    case ChildOutcome::End::timed_out: {
      const std::string out = cut_middle(decode_text(run.out), limit, "\n... (truncated) ...\n");
      const std::string err = cut_middle(decode_text(run.err), limit, "\n... (truncated) ...\n");
      std::vector<std::string> parts;
      if (!out.empty()) parts.push_back(out);
      if (!err.empty()) parts.push_back("stderr:\n" + err);
      co_return SkillResult(false, join_lines(parts), "Command timed out after " + seconds_text(timeout) + "s");
    }
    case ChildOutcome::End::exited:
      break;
  }

  const std::string out = cut_head(decode_text(run.out), limit, "\n... (truncated)");
  const std::string err = cut_head(decode_text(run.err), limit, "\n... (truncated)");
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back(out);
  if (!err.empty()) parts.push_back("stderr:\n" + err);
  if (run.exit_code != 0 && err.empty()) parts.push_back("Exit code: " + std::to_string(run.exit_code));
  // A refused access looks like any other failure; where the command may write tells the model
  // what to ask for instead of retrying.
  if (run.exit_code != 0 && confinement->state() == Confinement::State::confined && looks_refused(out + err))
    parts.push_back("(ran confined) " + confinement->line());
  Json meta = Json::object();
  meta["exit_code"] = run.exit_code;
  meta["command"] = *command;
  meta["confinement"] = confinement->line();
  const bool ok = run.exit_code == 0;
  co_return SkillResult(ok, parts.empty() ? "(no output)" : join_lines(parts),
                        ok ? std::nullopt : std::optional<std::string>("Command failed"), meta);
}

}  // namespace korvex
