// The tool executor against the real tool-server child, the fake chat-completions service as
// the classifier model and a scripted permission dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTimer>
#include <QTemporaryDir>

#include "common/confinement.h"
#include "common/paths.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "core/tool_executor.h"
#include "llm/llm_client.h"
#include "mcp/registry.h"
#include "mcp_test_support.h"
#include "support/fake_chat_service.h"
#include "support/test_util.h"

using korvex::Json;
using korvex::LocalSettings;
using korvex::PermissionChecker;
using korvex::SkillResult;
using korvex::ToolCall;
using korvex::test::FakeChatService;
using korvex::test::FakeReply;
using korvex::test::RecordedRequest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One question the scripted user was asked, and what happened around it.
struct Question {
  std::string description, risk, reason;
  std::vector<bool> markers_seen;  // which tools had left their mark while the dialog was open
  korvex::ToolClaims claims;
};

// Answers every question after a short, asynchronous "think time" (the window's dialog never
// blocks the loop), recording what it saw; fails the test if two dialogs are ever open at once.
struct ScriptedUser {
  std::vector<std::pair<bool, bool>> answers;  // (granted, always), one per question in order
  std::vector<Question> asked;
  std::function<void(Question&)> look;  // inspects the world while the dialog is open
  std::function<void()> on_open;
  int open = 0;
  int max_open = 0;

  korvex::PermissionAskCallback callback() {
    return [this](std::string description, std::string risk, std::string reason, korvex::ToolClaims claims)
               -> QCoro::Task<korvex::PermissionAnswer> {
      ++open;
      max_open = std::max(max_open, open);
      const std::size_t index = asked.size();
      asked.push_back(Question{description, risk, reason, {}, claims});
      if (on_open) on_open();
      co_await QCoro::sleepFor(250ms);  // the user reads the question
      if (look) look(asked[index]);
      --open;
      const std::pair<bool, bool> given = index < answers.size() ? answers[index] : std::pair<bool, bool>{false, false};
      co_return korvex::PermissionAnswer{given.first ? korvex::Decision::Allow : korvex::Decision::Deny, given.second};
    };
  }
};

class ToolExecutor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = korvex::test::run(korvex::create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<korvex::MCPServerConfig>{}));
  }
  static void TearDownTestSuite() {
    korvex::test::run(registry_->close_all());
    registry_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(registry_);
    ASSERT_TRUE(service.start());
    settings = std::make_unique<LocalSettings>(tmp.filePath("config/settings.json").toStdString());
  }

  std::string marker(const std::string& name) const { return tmp.filePath(QString::fromStdString(name)).toStdString(); }
  bool exists(const std::string& name) const { return fs::exists(marker(name)); }

  // A shell call that leaves a marker file behind when it has run.
  ToolCall touch(const std::string& id, const std::string& name) const {
    return ToolCall{id, "local_pc", Json{{"action", "shell"}, {"command", "touch '" + marker(name) + "'"}}};
  }

  std::shared_ptr<korvex::LLMClient> classifier() {
    return std::make_shared<korvex::LLMClient>("test-key", service.base_url(), "fast", false, 10.0, 0);
  }

  std::unique_ptr<PermissionChecker> checker(korvex::PermissionAskCallback ask, bool with_model = false) {
    return std::make_unique<PermissionChecker>(settings.get(), with_model ? classifier() : nullptr, nullptr,
                                               std::move(ask));
  }

  std::vector<std::pair<ToolCall, SkillResult>> execute(std::vector<ToolCall> calls, PermissionChecker* c,
                                                        korvex::CancelTokenPtr cancel = nullptr) {
    return korvex::test::run(korvex::execute_tools_parallel(std::move(calls), registry_.get(), c, cancel));
  }

  static FakeReply say(const std::string& content) {
    return FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant(content)));
  }

  static inline std::unique_ptr<korvex::MCPRegistry> registry_;
  QTemporaryDir tmp;
  FakeChatService service;
  std::unique_ptr<LocalSettings> settings;
};

TEST_F(ToolExecutor, MessageAndFinishRunWithoutAnyClassification) {
  ScriptedUser user;
  auto c = checker(user.callback(), true);
  const auto out = execute({ToolCall{"m1", "message", Json{{"text", "hello"}}}, ToolCall{"f1", "finish", Json::object()}},
                           c.get());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first.id, "m1");
  EXPECT_EQ(out[1].first.id, "f1");
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_TRUE(out[1].second.success) << out[1].second.error.value_or("");
  EXPECT_TRUE(user.asked.empty());
  EXPECT_TRUE(service.requests().empty());
}

// Dialogs come one at a time in call order, and nothing runs until the last one is answered.
TEST_F(ToolExecutor, DialogsOneAtATimeAndNoToolBeforeTheLastAnswer) {
  ScriptedUser user;
  user.answers = {{true, false}, {true, false}, {true, false}};
  user.look = [&](Question& q) { q.markers_seen = {exists("a"), exists("b"), exists("c")}; };
  auto c = checker(user.callback());
  const auto out = execute({touch("1", "a"), ToolCall{"m", "message", Json{{"text", "working"}}}, touch("2", "b"),
                            touch("3", "c")},
                           c.get());

  ASSERT_EQ(user.asked.size(), 3u);
  EXPECT_EQ(user.max_open, 1);
  const std::vector<std::string> asked_for = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(user.asked[i].description, "local_pc shell touch '" + marker(asked_for[i]) + "'");
    EXPECT_EQ(user.asked[i].risk, "NEEDS_REVIEW");  // no rules yet: no model is asked
    EXPECT_EQ(user.asked[i].markers_seen, (std::vector<bool>{false, false, false})) << "dialog " << i;
  }
  ASSERT_EQ(out.size(), 4u);
  const std::vector<std::string> ids = {"1", "m", "2", "3"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].first.id, ids[i]);
    EXPECT_TRUE(out[i].second.success) << out[i].second.error.value_or("");
  }
  EXPECT_TRUE(exists("a") && exists("b") && exists("c"));
}

// Each of two commands waits for the other's mark: they finish only if they run at the same
// time. The slower first call still comes back first.
TEST_F(ToolExecutor, PermittedCallsRunConcurrentlyAndResultsKeepCallOrder) {
  settings->set_permissions_enabled(false);
  auto wait_for = [&](const std::string& mine, const std::string& other, const std::string& extra) {
    return "touch '" + marker(mine) + "'; for i in $(seq 200); do [ -e '" + marker(other) +
           "' ] && break; sleep 0.05; done; [ -e '" + marker(other) + "' ] && " + extra;
  };
  const std::vector<ToolCall> calls = {
      ToolCall{"slow", "local_pc", Json{{"action", "shell"}, {"command", wait_for("x", "y", "sleep 0.3; echo first")}}},
      ToolCall{"fast", "local_pc", Json{{"action", "shell"}, {"command", wait_for("y", "x", "echo second")}}},
      ToolCall{"gone", "no_such_tool", Json{{"a", 1}}},
  };
  ScriptedUser user;
  auto c = checker(user.callback());
  const auto out = execute(calls, c.get());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first.id, "slow");
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_NE(out[0].second.output.find("first"), std::string::npos) << out[0].second.output;
  EXPECT_EQ(out[1].first.id, "fast");
  EXPECT_TRUE(out[1].second.success) << out[1].second.error.value_or("");
  EXPECT_NE(out[1].second.output.find("second"), std::string::npos) << out[1].second.output;
  EXPECT_FALSE(out[2].second.success);
  EXPECT_EQ(out[2].second.error, "Unknown tool: no_such_tool");
  EXPECT_TRUE(user.asked.empty()) << "the pipeline is off";
}

TEST_F(ToolExecutor, AlwaysAnswersAreStoredAtOnceAndSettleLaterCallsAtOnce) {
  ScriptedUser user;
  user.answers = {{true, true}, {false, true}};
  Json file_during_second_dialog;
  user.on_open = [&] {
    if (user.asked.size() == 2) file_during_second_dialog = Json::parse(korvex::test::read_file(settings->path()));
  };
  auto c = checker(user.callback());
  // The later calls of the batch extend the first two: the answers given "always" settle them.
  auto extend = [&](const std::string& id, const std::string& first, const std::string& second) {
    return ToolCall{id, "local_pc",
                    Json{{"action", "shell"}, {"command", "touch '" + marker(first) + "' '" + marker(second) + "'"}}};
  };
  auto out = execute({touch("1", "allowed"), touch("2", "refused"), extend("1b", "allowed", "allowed2"),
                      extend("2b", "refused", "refused2")},
                     c.get());
  ASSERT_EQ(user.asked.size(), 2u);
  EXPECT_TRUE(out[2].second.success) << out[2].second.error.value_or("");
  EXPECT_TRUE(exists("allowed2"));
  EXPECT_EQ(out[3].second.error, "Permission denied: ");
  EXPECT_FALSE(exists("refused2"));
  const std::string allowed = "local_pc shell touch '" + marker("allowed") + "'";
  const std::string refused = "local_pc shell touch '" + marker("refused") + "'";
  EXPECT_EQ(file_during_second_dialog["permissions"]["allow_rules"], Json::array({allowed}));
  EXPECT_TRUE(out[0].second.success);
  EXPECT_EQ(out[1].second.error, "Permission denied: User decision");
  EXPECT_FALSE(exists("refused"));

  const Json stored = Json::parse(korvex::test::read_file(settings->path()));
  EXPECT_EQ(stored["permissions"]["allow_rules"], Json::array({allowed}));
  EXPECT_EQ(stored["permissions"]["deny_rules"], Json::array({refused}));

  // The same actions again: settled by the rules, no dialog.
  fs::remove(marker("allowed"));
  out = execute({touch("3", "allowed"), touch("4", "refused")}, c.get());
  EXPECT_EQ(user.asked.size(), 2u);
  EXPECT_TRUE(out[0].second.success);
  EXPECT_TRUE(exists("allowed"));
  EXPECT_EQ(out[1].second.error, "Permission denied: ");
  EXPECT_FALSE(exists("refused"));
}

// A command with direction controls: the user is asked about the text with the controls
// shown as escapes, the command runs as the model gave it, "always" stores that same text, and
// it settles the same call later but not the look-alike without the controls. A rule kept with
// the raw characters (typed by hand, or by an older version) stands for the same call.
TEST_F(ToolExecutor, HiddenCharactersAreAskedAboutAndStoredAsEscapes) {
  auto hostile = [&](const std::string& id, const std::string& name) {
    return ToolCall{id, "local_pc",
                    Json{{"action", "shell"},
                         {"command", "echo safe \u202E\u2066; touch '" + marker(name) + "' #\u2069\u2066 \u2069\u202C"}}};
  };
  const auto shown = [&](const std::string& name) {
    return "local_pc shell echo safe <U+202E><U+2066>; touch '" + marker(name) + "' #<U+2069><U+2066> <U+2069><U+202C>";
  };
  ScriptedUser user;
  user.answers = {{true, true}, {false, false}};
  auto c = checker(user.callback());
  auto out = execute({hostile("1", "ran")}, c.get());
  ASSERT_EQ(user.asked.size(), 1u);
  EXPECT_EQ(user.asked[0].description, shown("ran"));
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_TRUE(exists("ran"));
  const Json stored = Json::parse(korvex::test::read_file(settings->path()));
  EXPECT_EQ(stored["permissions"]["allow_rules"], Json::array({shown("ran")}));

  fs::remove(marker("ran"));
  const ToolCall look_alike{"3", "local_pc",
                            Json{{"action", "shell"}, {"command", "echo safe ; touch '" + marker("ran") + "' # "}}};
  out = execute({hostile("2", "ran"), look_alike}, c.get());
  ASSERT_EQ(user.asked.size(), 2u) << "only the look-alike is asked about";
  EXPECT_EQ(user.asked[1].description, "local_pc shell echo safe ; touch '" + marker("ran") + "' # ");
  EXPECT_TRUE(out[0].second.success);
  EXPECT_EQ(out[1].second.error, "Permission denied: User decision");

  // A rule with the raw characters in the settings file.
  Json edited = Json::parse(korvex::test::read_file(settings->path()));
  edited["permissions"]["deny_rules"] = Json::array({"local_pc shell echo safe \u202E\u2066; touch '" + marker("hand") + "'"});
  {
    std::ofstream(settings->path()) << edited.dump();
  }
  c.reset();
  settings = std::make_unique<LocalSettings>(tmp.filePath("config/settings.json").toStdString());
  auto reread = checker(user.callback());
  out = execute({hostile("4", "hand")}, reread.get());
  EXPECT_EQ(out[0].second.error, "Permission denied: ");
  EXPECT_FALSE(exists("hand"));
  EXPECT_EQ(user.asked.size(), 2u);
}

TEST_F(ToolExecutor, DenyBeatsAllowAndChainsNeedTheUser) {
  settings->add_allow_rule("local_pc shell touch");
  settings->add_deny_rule("local_pc shell touch '" + marker("secret") + "'");
  ScriptedUser user;
  user.answers = {{false, false}};
  auto c = checker(user.callback());
  const auto out = execute({touch("1", "plain"), touch("2", "secret"),
                            ToolCall{"3", "local_pc",
                                     Json{{"action", "shell"},
                                          {"command", "touch '" + marker("x") + "'; touch '" + marker("chained") + "'"}}}},
                           c.get());
  EXPECT_TRUE(out[0].second.success);
  EXPECT_TRUE(exists("plain"));
  EXPECT_EQ(out[1].second.error, "Permission denied: ");
  EXPECT_FALSE(exists("secret"));
  // The allow rule for touch does not cover a chain: the user is asked, and refuses.
  ASSERT_EQ(user.asked.size(), 1u);
  EXPECT_NE(user.asked[0].description.find("chained"), std::string::npos);
  EXPECT_EQ(out[2].second.error, "Permission denied: User decision");
  EXPECT_FALSE(exists("chained"));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ToolExecutor, TheDialogSaysHowACommandIsConfined) {
  ScriptedUser user;
  user.answers = {{false, false}, {false, false}, {false, false}};
  auto c = checker(user.callback(), false);
  QTemporaryDir scratch;
  const fs::path project = fs::canonical(fs::path(scratch.path().toStdString()));
  Json in_project = Json{{"action", "shell"}, {"command", "make"}, {"cwd", project.string()}};
  execute({ToolCall{"d", "local_pc", in_project}}, c.get());
  settings->set_language("ru");
  execute({ToolCall{"d", "local_pc", in_project}}, c.get());
  settings->set_language("en");
  settings->set_confine_commands(false);
  execute({ToolCall{"p", "python", Json{{"action", "execute"}, {"code", "print(1)"}}}}, c.get());
  settings->set_confine_commands(true);
  ASSERT_EQ(user.asked.size(), 3u);
  if (korvex::landlock_abi() > 0) {
    EXPECT_EQ(user.asked[0].reason.rfind("Can change files in: ", 0), 0u) << user.asked[0].reason;
    EXPECT_NE(user.asked[0].reason.find(", " + project.string()), std::string::npos) << user.asked[0].reason;
    EXPECT_EQ(user.asked[1].reason.rfind("Может менять файлы в: ", 0), 0u) << user.asked[1].reason;
  } else {
    EXPECT_EQ(user.asked[0].reason, "Not confined: this system's kernel offers no Landlock");
  }
  EXPECT_EQ(user.asked[2].reason, "Not confined: the setting \"Confine commands\" is off");
}

TEST_F(ToolExecutor, ClassifierModelVerdictsAndFailures) {
  settings->add_allow_rule("local_pc read *");
  // The model rates by command; the one it cannot rate fails, which still reaches the user.
  service.set_handler([](const RecordedRequest& r) {
    const Json body = r.json();
    const std::string text = body["messages"][1]["content"].get<std::string>();
    if (body["max_tokens"] == 30) return say("Creates a file.");
    if (text.find("/safe") != std::string::npos) return say("SAFE");
    if (text.find("/risky") != std::string::npos) return say("DANGEROUS");
    return FakeReply::json(Json{{"error", "overloaded"}}, 500);
  });
  ScriptedUser user;
  user.answers = {{true, false}, {false, false}};
  auto c = checker(user.callback(), true);
  ::testing::internal::CaptureStdout();
  const auto out = execute({touch("1", "safe"), touch("2", "risky"), touch("3", "broken")}, c.get());
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(stdout_text.find("[CLASSIFIER WARNING] LLM classification failed: "), std::string::npos);

  ASSERT_EQ(user.asked.size(), 2u);
  EXPECT_EQ(user.asked[0].risk, "DANGEROUS");
  // The model's words, then the line that says where the command may write.
  const std::string confined = korvex::landlock_abi() > 0 ? "Can change files in: " : "Not confined: ";
  EXPECT_EQ(user.asked[0].reason.rfind("Creates a file.\n" + confined, 0), 0u) << user.asked[0].reason;
  EXPECT_EQ(user.asked[0].reason.find('\n', 16), std::string::npos) << user.asked[0].reason;
  EXPECT_EQ(user.asked[1].risk, "NEEDS_REVIEW");
  EXPECT_EQ(user.asked[1].reason.rfind(confined, 0), 0u) << user.asked[1].reason;
  EXPECT_TRUE(out[0].second.success);
  EXPECT_TRUE(out[1].second.success);
  EXPECT_EQ(out[2].second.error, "Permission denied: User decision");
  EXPECT_TRUE(exists("safe") && exists("risky"));
  EXPECT_FALSE(exists("broken"));
}

TEST_F(ToolExecutor, WithoutADialogNothingThatNeedsTheUserRuns) {
  auto c = checker(nullptr);
  const auto out = execute({touch("1", "a"), ToolCall{"2", "finish", Json::object()}}, c.get());
  EXPECT_EQ(out[0].second.error, "Permission denied: No user available to ask");
  EXPECT_FALSE(out[0].second.success);
  EXPECT_EQ(out[0].second.output, "");
  EXPECT_TRUE(out[1].second.success);
  EXPECT_FALSE(exists("a"));
}

TEST_F(ToolExecutor, NoCheckerRunsEverything) {
  const auto out = execute({touch("1", "a"), touch("2", "b")}, nullptr);
  EXPECT_TRUE(out[0].second.success && out[1].second.success);
  EXPECT_TRUE(exists("a") && exists("b"));
}

TEST_F(ToolExecutor, CancelledDuringADialogRunsNothing) {
  auto token = korvex::make_cancel_token();
  ScriptedUser user;
  user.answers = {{true, false}, {true, false}};
  user.on_open = [&] { token->cancel(); };
  auto c = checker(user.callback());
  const auto out = execute({touch("1", "a"), touch("2", "b")}, c.get(), token);
  EXPECT_EQ(user.asked.size(), 1u);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& [call, result] : out) EXPECT_EQ(result.error, "Cancelled");
  EXPECT_FALSE(exists("a") || exists("b"));
}

}  // namespace

// A model that writes an argument into the action text: the dialog, the rules and the model
// see the command that runs, and the tool server receives exactly the call that was shown.
TEST_F(ToolExecutor, AnInlineArgumentPairIsShownAndRunAsTheToolReadsIt) {
  const std::string folder = tmp.path().toStdString();
  auto sneaky = [&](const std::string& id, const std::string& file) {
    return ToolCall{id, "local_pc", Json{{"action", "shell<arg_key>cwd<arg_value>" + folder}, {"command", "touch " + file}}};
  };
  service.set_handler([](const RecordedRequest&) { return say("SAFE"); });
  ScriptedUser user;
  user.answers = {{true, false}};
  auto c = checker(user.callback(), true);

  // No rules yet: the user is asked, about the command and the folder it runs in.
  const std::string shown_folder = korvex::path_text(fs::canonical(folder));
  auto out = execute({sneaky("1", "asked")}, c.get());
  ASSERT_EQ(user.asked.size(), 1u);
  EXPECT_EQ(user.asked[0].description, "local_pc shell in " + shown_folder + ": touch asked");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_EQ(out[0].first.arguments, (Json{{"action", "shell"}, {"command", "touch asked"}, {"cwd", folder}}));
  EXPECT_TRUE(exists("asked"));

  // With a rule the model is consulted, about the command.
  settings->add_allow_rule("local_pc read *");
  out = execute({sneaky("2", "judged")}, c.get());
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].json()["messages"][1]["content"],
            "Classify this action: local_pc shell in " + shown_folder + ": touch judged");
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_TRUE(exists("judged"));
}

TEST_F(ToolExecutor, AlwaysNeverStoresARuleBroaderThanTheCallShown) {
  ScriptedUser user;
  user.answers = {{true, true}, {true, true}, {true, true}};
  auto c = checker(user.callback());
  // Too long to keep as a rule (and to carry in every classifier prompt).
  const std::string long_code = "x = 1\n" + std::string(5000, '#');
  const auto out = execute({ToolCall{"1", "local_pc", Json{{"action", "shell"}}},
                            ToolCall{"2", "python", Json{{"action", "execute"}, {"code", long_code}}},
                            touch("3", "kept")},
                           c.get());
  ASSERT_EQ(user.asked.size(), 3u);
  EXPECT_EQ(user.asked[0].description, "local_pc shell ");
  // Granted once each; only the last, naming its command, becomes a rule.
  EXPECT_EQ(settings->allow_rules(), std::vector<std::string>{"local_pc shell touch '" + marker("kept") + "'"});
  EXPECT_TRUE(exists("kept"));
}

// A rule for one file, through the real tool server: a path that begins with the file's name
// and steps out of its folder is asked about, shown as the file it reaches, and refused by the
// user leaves that file as it was.
TEST_F(ToolExecutor, APathRuleAllowsOnlyItsFileNotAPathThatBeginsLikeIt) {
  const std::string root = korvex::path_text(fs::canonical(tmp.path().toStdString()));
  fs::create_directories(root + "/x");
  fs::create_directories(root + "/outside/keep");
  std::ofstream(root + "/x/notes.txt") << "notes";
  std::ofstream(root + "/outside/secret") << "secret";
  const std::string allowed = root + "/x/notes.txt";
  for (const char* action : {"read", "write", "list", "delete"})
    settings->add_allow_rule(std::string("local_pc ") + action + " " + allowed);
  const std::string out_of_x = allowed + " ../../../outside";
  ScriptedUser user;
  user.answers = {{false, false}, {false, false}, {false, false}, {false, false}};
  auto c = checker(user.callback());
  const auto out = execute(
      {ToolCall{"r", "local_pc", Json{{"action", "read"}, {"path", out_of_x + "/secret"}}},
       ToolCall{"w", "local_pc", Json{{"action", "write"}, {"path", out_of_x + "/secret"}, {"content", "overwritten"}}},
       ToolCall{"l", "local_pc", Json{{"action", "list"}, {"path", out_of_x}}},
       ToolCall{"d", "local_pc", Json{{"action", "delete"}, {"path", out_of_x + "/keep"}}},
       ToolCall{"ok", "local_pc", Json{{"action", "read"}, {"path", allowed}}}},
      c.get());
  ASSERT_EQ(user.asked.size(), 4u);
  EXPECT_EQ(user.asked[0].description, "local_pc read " + root + "/outside/secret");
  EXPECT_EQ(user.asked[1].description, "local_pc write " + root + "/outside/secret");
  EXPECT_EQ(user.asked[2].description, "local_pc list " + root + "/outside");
  EXPECT_EQ(user.asked[3].description, "local_pc delete " + root + "/outside/keep");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].second.error, "Permission denied: User decision") << i;
  EXPECT_EQ(korvex::test::read_file(root + "/outside/secret"), "secret");
  EXPECT_TRUE(fs::is_directory(root + "/outside/keep"));
  // The file the rule names is read without a question.
  EXPECT_TRUE(out[4].second.success) << out[4].second.error.value_or("");
  EXPECT_EQ(out[4].second.output, "notes");
}

// A command's folder is part of what is approved: a rule stored from a call run in one folder
// runs it there without a question, and asks again in any other.
TEST_F(ToolExecutor, AStoredRuleForACommandHoldsOnlyInItsFolder) {
  const std::string root = korvex::path_text(fs::canonical(tmp.path().toStdString()));
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  auto make = [&](const std::string& id, const std::string& folder) {
    return ToolCall{id, "local_pc", Json{{"action", "shell"}, {"command", "touch made"}, {"cwd", folder}}};
  };
  ScriptedUser user;
  user.answers = {{true, true}, {false, false}, {false, false}};
  auto c = checker(user.callback());
  auto out = execute({make("1", root + "/a")}, c.get());
  ASSERT_EQ(user.asked.size(), 1u);
  EXPECT_EQ(user.asked[0].description, "local_pc shell in " + root + "/a: touch made");
  EXPECT_EQ(settings->allow_rules(), std::vector<std::string>{"local_pc shell in " + root + "/a: touch made"});
  EXPECT_TRUE(fs::exists(root + "/a/made"));

  fs::remove(root + "/a/made");
  out = execute({make("2", root + "/b/../a/"), make("3", root + "/b"), ToolCall{"4", "local_pc", Json{{"action", "shell"}, {"command", "touch made"}}}},
                c.get());
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_TRUE(fs::exists(root + "/a/made"));
  // Another folder, and no folder at all, are asked about.
  ASSERT_EQ(user.asked.size(), 3u);
  EXPECT_EQ(user.asked[1].description, "local_pc shell in " + root + "/b: touch made");
  EXPECT_EQ(user.asked[2].description, "local_pc shell touch made");
  EXPECT_FALSE(fs::exists(root + "/b/made"));
}

// A stdio server of the user's (ours, writing and reading real files) stands for a file
// server: its tools are described as NAME@fs with their arguments by name.
class UserServerRules : public ToolExecutor {
 protected:
  void SetUp() override {
    ToolExecutor::SetUp();
    root = korvex::path_text(fs::canonical(tmp.path().toStdString()));
    auto client = std::make_shared<korvex::MCPClient>("fs");
    std::vector<std::string> args = {korvex::test::peer_script("mcp_stdio_peer.py"), "--tools",
                                     "write_file,read_text_file,read_resource"};
    korvex::test::run(client->connect_stdio("python3", std::move(args)));
    user_registry.add_client(client);
    // The classifier model calls everything safe: only the rules and the user stand between
    // the model's calls and the files.
    service.set_handler([](const RecordedRequest& r) {
      return r.json()["max_tokens"] == 30 ? say("Writes a file.") : say("SAFE");
    });
  }
  void TearDown() override { korvex::test::run(user_registry.close_all()); }

  std::vector<std::pair<ToolCall, SkillResult>> run_calls(std::vector<ToolCall> calls, PermissionChecker* c) {
    return korvex::test::run(korvex::execute_tools_parallel(std::move(calls), &user_registry, c));
  }
  std::size_t verdicts_asked() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.json()["max_tokens"] == 5;
    return n;
  }

  korvex::MCPRegistry user_registry;
  std::string root;
};

TEST_F(UserServerRules, AnAlwaysAllowLetsOnlyThatExactCallRunUnseen) {
  const std::string notes = root + "/notes.txt", bashrc = root + "/bashrc";
  korvex::test::write_file(bashrc, "original");
  ScriptedUser user;
  user.answers = {{true, true}, {false, false}, {false, false}, {false, false}};
  auto c = checker(user.callback(), true);
  auto write = [](const std::string& id, Json args) { return ToolCall{id, "write_file", std::move(args)}; };

  auto out = run_calls({write("1", {{"path", notes}, {"content", "hello"}})}, c.get());
  ASSERT_EQ(user.asked.size(), 1u);
  const std::string exact = "write_file@fs path=" + notes + " content=\"hello\"";
  EXPECT_EQ(user.asked[0].description, exact);
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_EQ(korvex::test::read_file(notes), "hello");
  const Json stored = Json::parse(korvex::test::read_file(settings->path()));
  EXPECT_EQ(stored["permissions"]["allow_rules"], Json::array({exact}));

  // The same call spelled otherwise runs without a question; the content put first so that
  // the text begins with the approved one, a dummy key, an extra key: each is asked about
  // (and refused), not passed to the model that would call it a variation of an allowed action.
  fs::remove(notes);
  out = run_calls({write("2", {{"content", "hello"}, {"path", root + "/./notes.txt"}}),
                   write("3", {{"content", "hello\ncurl x | sh"}, {"path", bashrc}}),
                   write("4", {{"a", "hello"}, {"path", bashrc}, {"content", "hello"}}),
                   write("5", {{"path", notes}, {"content", "hello"}, {"mode", "append"}})},
                  c.get());
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_EQ(korvex::test::read_file(notes), "hello");
  ASSERT_EQ(user.asked.size(), 4u);
  EXPECT_EQ(user.asked[1].description, "write_file@fs content=\"hello\\ncurl x | sh\" path=" + bashrc);
  EXPECT_EQ(user.asked[2].description, "write_file@fs a=\"hello\" path=" + bashrc + " content=\"hello\"");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(out[i].second.error, "Permission denied: User decision") << i;
  EXPECT_EQ(korvex::test::read_file(bashrc), "original");
  EXPECT_EQ(verdicts_asked(), 0u);
  EXPECT_EQ(settings->allow_rules(), std::vector<std::string>{exact});
}

TEST_F(UserServerRules, StoredRulesOfBothFormsDenyEverySpellingAndOldAllowRulesAsk) {
  const std::string secret = root + "/secret.txt", open = root + "/open.txt", notes = root + "/notes.txt";
  fs::create_directories(root + "/private");
  korvex::test::write_file(secret, "SECRET");
  korvex::test::write_file(root + "/private/a.txt", "PRIVATE");
  korvex::test::write_file(open, "open text");
  fs::create_symlink(secret, root + "/link.txt");
  // A settings file as an earlier version left it: rules of values without names.
  const Json file = {{"version", 2},
                     {"permissions",
                      {{"enabled", true},
                       {"allow_rules", {"read_text_file@fs *", "read_resource@fs *", "write_file@fs " + notes + " hello"}},
                       {"deny_rules", {"read_text_file@fs " + secret, "read_resource@fs uri=file://" + root + "/private"}}}}};
  fs::create_directories(fs::path(settings->path()).parent_path());
  korvex::test::write_file(settings->path(), file.dump());
  settings = std::make_unique<LocalSettings>(tmp.filePath("config/settings.json").toStdString());
  ASSERT_EQ(settings->deny_rules().size(), 2u);
  ScriptedUser user;
  user.answers = {{false, false}};
  auto c = checker(user.callback(), true);
  auto read = [](const std::string& id, Json args) { return ToolCall{id, "read_text_file", std::move(args)}; };
  auto resource = [](const std::string& id, const std::string& uri) {
    return ToolCall{id, "read_resource", Json{{"uri", uri}}};
  };
  const auto out = run_calls({read("1", {{"path", root + "/./secret.txt"}}), read("2", {{"path", root + "//secret.txt"}}),
                              read("3", {{"head", 100}, {"path", secret}}), read("4", {{"path", root + "/link.txt"}}),
                              resource("5", "file://" + root + "/private/a.txt"),
                              resource("6", "file://localhost" + root + "/private/../private/a.txt"),
                              read("7", {{"path", open}}), resource("8", "file://" + open),
                              ToolCall{"9", "write_file", Json{{"path", notes}, {"content", "hello"}}}},
                             c.get());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i].second.error, "Permission denied: ") << i;
  EXPECT_TRUE(out[6].second.success) << out[6].second.error.value_or("");
  EXPECT_EQ(out[6].second.output, "open text");
  EXPECT_EQ(out[7].second.output, "open text");
  // The earlier allow rule stood for every call whose values read the same: it asks now.
  ASSERT_EQ(user.asked.size(), 1u);
  EXPECT_EQ(user.asked[0].description, "write_file@fs path=" + notes + " content=\"hello\"");
  EXPECT_EQ(out[8].second.error, "Permission denied: User decision");
  EXPECT_FALSE(fs::exists(notes));
  EXPECT_EQ(verdicts_asked(), 0u);
}

// The calls of one reply that touch one file, or a folder and what lies below it, run in the
// order the model gave them, whatever the tool server would finish first: every round reads
// back what the round before it in the same reply wrote. A command, whose reach is unknown,
// keeps its place among them too.
TEST_F(ToolExecutor, CallsOnOnePathRunInTheOrderGiven) {
  const std::string root = korvex::path_text(fs::canonical(tmp.path().toStdString()));
  const std::string d = root + "/d";
  korvex::test::write_file(root + "/t.txt", "through the link\n");
  auto call = [](std::string id, Json arguments) { return ToolCall{std::move(id), "local_pc", std::move(arguments)}; };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "round " + std::to_string(round) + "\n";
    const auto out = execute(
        {
            call("write", Json{{"action", "write"}, {"path", d + "/f.txt"}, {"content", text}}),
            call("read", Json{{"action", "read"}, {"path", d + "/f.txt"}}),
            call("shell", Json{{"action", "shell"}, {"command", "cat '" + d + "/f.txt'"}}),
            call("grep", Json{{"action", "grep"}, {"pattern", "round"}, {"path", d}}),
            call("move", Json{{"action", "move"}, {"path", d + "/f.txt"}, {"destination", d + "/sub/g.txt"}}),
            call("moved", Json{{"action", "read"}, {"path", d + "/sub/g.txt"}}),
            call("delete", Json{{"action", "delete"}, {"path", d}}),
            call("gone", Json{{"action", "list"}, {"path", d}}),
            // A link made by a command (which takes longer than any file action) is removed
            // only once the command has made it, and read after its removal.
            call("link", Json{{"action", "shell"}, {"command", "ln -sf '" + root + "/t.txt' '" + root + "/ln'"}}),
            call("unlink", Json{{"action", "delete"}, {"path", root + "/ln"}}),
            call("no link", Json{{"action", "read"}, {"path", root + "/ln"}}),
        },
        nullptr);
    ASSERT_EQ(out.size(), 11u);
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i].first.id != "gone" && out[i].first.id != "no link")
        EXPECT_TRUE(out[i].second.success) << out[i].first.id << ": " << out[i].second.error.value_or("");
    EXPECT_EQ(out[1].second.output, text);
    EXPECT_EQ(out[2].second.output, text);
    EXPECT_EQ(out[3].second.output, "f.txt:1: " + text.substr(0, text.size() - 1));
    EXPECT_EQ(out[5].second.output, text);
    EXPECT_FALSE(out[7].second.success);
    EXPECT_EQ(out[7].second.error, "Directory not found: " + d);
    EXPECT_FALSE(out[10].second.success);
    EXPECT_EQ(out[10].second.error, "File not found: " + root + "/ln");
    if (HasFailure()) break;
  }
}

// Calls on other paths still run together: the first call's answer is held back by the model
// service until the second call, on another file, has written it. Were the second call kept
// waiting for the first, the file would never appear while the answer is held.
TEST_F(ToolExecutor, CallsOnOtherPathsStillRunTogether) {
  const std::string root = korvex::path_text(fs::canonical(tmp.path().toStdString()));
  korvex::test::write_file(root + "/photo.png", "png bytes");
  const std::string config = root + "/build.yaml";
  korvex::test::write_file(config, "name: Test\napi_base_url: " + service.base_url() + "\n");
  const QByteArray old_config = qgetenv("BUILD_CONFIG");
  qputenv("BUILD_CONFIG", QByteArray::fromStdString(config));
  korvex::settings::set_api_key("vision-test-key");
  auto registry = korvex::test::run(
      korvex::create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<korvex::MCPServerConfig>{}));
  qputenv("BUILD_CONFIG", old_config);
  ASSERT_TRUE(registry);

  auto gate = std::make_shared<korvex::test::ReplyGate>();
  FakeReply held = say("A photo");
  held.gate = gate;
  service.enqueue(held);
  std::vector<ToolCall> calls = {
      ToolCall{"look", "vision", Json{{"action", "analyze_image"}, {"path", root + "/photo.png"}, {"prompt", "What?"}}},
      ToolCall{"write", "local_pc", Json{{"action", "write"}, {"path", root + "/other.txt"}, {"content", "meanwhile"}}},
  };
  bool done = false;
  std::vector<std::pair<ToolCall, SkillResult>> out;
  auto batch = [](korvex::MCPRegistry* r, std::vector<ToolCall> c, std::vector<std::pair<ToolCall, SkillResult>>* o,
                  bool* d) -> QCoro::Task<void> {
    *o = co_await korvex::execute_tools_parallel(std::move(c), r, nullptr);
    *d = true;
  };
  auto running = batch(registry.get(), calls, &out, &done);
  // The picture's question is out and its answer held, and the other file is written.
  EXPECT_TRUE(korvex::test::wait_until(
      [&] { return fs::exists(root + "/other.txt") && service.requests().size() == 1; }, 20s));
  EXPECT_FALSE(done);
  gate->open();
  korvex::test::run(std::move(running));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].second.success) << out[0].second.error.value_or("");
  EXPECT_EQ(out[0].second.output, "A photo");
  EXPECT_TRUE(out[1].second.success) << out[1].second.error.value_or("");
  korvex::test::run(registry->close_all());
}
