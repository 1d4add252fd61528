// The skill framework (result record, helpers, malformed-action recovery) and the two skills
// every conversation relies on: message and finish.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "skills/builtin/builtin_skills.h"
#include "skills/builtin/finish_skill.h"
#include "skills/builtin/message_skill.h"
#include "skills/skill.h"
#include "skills/utils/malformed_action.h"
#include "support/test_util.h"

using namespace korvex;
using korvex::test::run;

namespace {

// A model client that only records what it was asked; enough to see what a skill helper sends.
class RecordingClient : public BaseLLMClient {
 public:
  // Finishes without suspending, so the caller gets its reply at once. Only the size of the
  // message list and the presence of the two optionals are kept; the contents are dropped.
  QCoro::Task<Completion> complete(std::vector<Message> messages, std::optional<Json> tools,
                                   std::optional<Json> extra_params, CancelTokenPtr cancel) override {
    ++calls;
    last_count = messages.size();
    had_tools = tools.has_value();
    had_extra = extra_params.has_value();
    Completion c;
    c.message = Message::assistant("reply");
    c.usage = TokenUsage{};
    co_return c;
  }
  // Counts calls over the client's whole life, while the three fields below describe just the
  // latest call. They speak for the whole run only when this is 1.
  int calls = 0;
  std::size_t last_count = 0;
  bool had_tools = false;
  bool had_extra = false;
};

// Exposes the protected helpers the way a skill would use them.
class ProbeSkill : public BaseSkill {
 public:
  std::string name() const override { return "probe"; }
  std::string description() const override { return ""; }
  Json parameters() const override { return Json::object(); }
  // Runs the three helpers one after another and reports what came back through the metadata,
  // since the helpers can't be called from a test directly. The arguments are ignored.
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json) override {
    co_await notify(ctx, "working");
    // One message per list, so a recorded count above 1 means a helper added something of its own.
    std::vector<Message> ask = {Message::user("hi")};
    std::vector<Message> look = {Message::user("look")};
    auto text = co_await llm_complete(ctx, ask);
    auto vision = co_await vision_llm_complete(ctx, look);
    Json meta = Json::object();
    // A missing completion becomes JSON null, which a test can tell apart from a reply whose text
    // is empty.
    meta["text"] = text ? Json(text->text_content()) : Json(nullptr);
    meta["vision"] = vision ? Json(vision->text_content()) : Json(nullptr);
    co_return SkillResult(true, "", std::nullopt, meta);
  }
};

}  // namespace

TEST(SkillResult, ModelFacingFormHasExactlyThreeMembersAndNeverMetadata) {
  Json big = Json::object();
  // Large enough to stand for metadata that would flood the model's context; any trace of it in
  // the line below breaks the exact comparison.
  big["blob"] = std::string(100000, 'x');
  const SkillResult ok(true, "done", std::nullopt, big);
  // Comparing the serialised line also pins the member order, the spacing, and that error is
  // written as null on success instead of being left out.
  EXPECT_EQ(to_json_line(ok.to_dict()), R"({"success": true, "output": "done", "error": null})");
  const SkillResult bad = SkillResult::failure("no such file");
  EXPECT_EQ(to_json_line(bad.to_dict()), R"({"success": false, "output": "", "error": "no such file"})");
}

TEST(SkillHelpers, WithoutClientsNothingIsSentAndNothingComesBack) {
  ProbeSkill skill;
  std::vector<std::string> notes;
  SkillContext ctx;
  // The captured reference lives in the closure, not in the coroutine frame, so both the closure
  // and notes must outlive the awaited call. notes is declared before ctx and therefore outlives
  // it.
  ctx.send_message = [&notes](std::string line) -> QCoro::Task<void> {
    notes.push_back(line);
    // Makes the lambda a coroutine; without it the body would be an ordinary function that ends
    // without returning its Task.
    co_return;
  };
  const SkillResult r = run(skill.execute(ctx, Json::object()));
  // Exactly one line: the two completion helpers report nothing to the user when they have no
  // client.
  EXPECT_EQ(notes, std::vector<std::string>{"working"});
  EXPECT_TRUE(r.metadata["text"].is_null());
  EXPECT_TRUE(r.metadata["vision"].is_null());
}

// Both clients give the same reply, so the text can't show which was asked. The counters do: one
// client serving both requests would show 2 calls and the other 0.
TEST(SkillHelpers, ClientsGetTheMessagesAloneAndEachGoesToItsOwnModel) {
  ProbeSkill skill;
  auto text = std::make_shared<RecordingClient>();
  auto vision = std::make_shared<RecordingClient>();
  SkillContext ctx;
  ctx.llm = text;
  ctx.vision_llm = vision;
  const SkillResult r = run(skill.execute(ctx, Json::object()));  // no send_message: notify is a no-op
  EXPECT_EQ(r.metadata["text"], "reply");
  EXPECT_EQ(r.metadata["vision"], "reply");
  for (const auto* c : {text.get(), vision.get()}) {
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->last_count, 1u);
    // False means the optional itself was empty; an empty JSON object passed as tools would count
    // as present.
    EXPECT_FALSE(c->had_tools);
    EXPECT_FALSE(c->had_extra);
  }
}

// One row: the raw action and arguments as the model sent them, then the pair expected after
// recovery. The label only serves failure messages.
struct MalformedCase {
  const char* label;
  std::string action;
  Json arguments;
  std::string want_action;
  Json want_arguments;
};

TEST(ParseMalformedAction, Table) {
  // Serves both as the empty input and as the expectation that no argument was added.
  const Json none = Json::object();
  // The rows pin the recovery rule. Text before the key marker is the action, kept untrimmed; the
  // key runs to the value marker, and the value to the next "<" or the end. Trimming comes after
  // matching: three blanks give an empty value, but a "<" directly after the marker gives no
  // argument. Values stay strings, so 10 arrives as "10".
  const std::vector<MalformedCase> cases = {
      {"plain action passes", "read", Json{{"path", "/a"}}, "read", Json{{"path", "/a"}}},
      {"value marker alone passes", "read<arg_value>x", none, "read<arg_value>x", none},
      {"one pair extracted", "read<arg_key>path<arg_value>/tmp/x", none, "read", Json{{"path", "/tmp/x"}}},
      {"closing tag not taken", "read<arg_key>path<arg_value>/tmp/x</arg_value>", none, "read", Json{{"path", "/tmp/x"}}},
      {"only the first pair", "read<arg_key>path<arg_value>/a<arg_key>lines<arg_value>5", none, "read",
       Json{{"path", "/a"}}},
      {"existing argument wins", "read<arg_key>path<arg_value>/b", Json{{"path", "/a"}}, "read", Json{{"path", "/a"}}},
      {"value stays text", "read<arg_key>lines<arg_value>10", none, "read", Json{{"lines", "10"}}},
      {"action keeps its trailing blank", "read <arg_key>path<arg_value>/a", none, "read ", Json{{"path", "/a"}}},
      {"blank value is empty text", "read<arg_key>path<arg_value>   ", none, "read", Json{{"path", ""}}},
      {"key and value trimmed", "read<arg_key> path \n<arg_value> /a b ", none, "read", Json{{"path", "/a b"}}},
      {"blank key adds nothing", "read<arg_key>  <arg_value>/a", none, "read", none},
      {"no value marker adds nothing", "read<arg_key>path", none, "read", none},
      {"empty value adds nothing", "read<arg_key>path<arg_value><x>", none, "read", none},
      {"non-ASCII value", "write<arg_key>content<arg_value>Привет", none, "write", Json{{"content", "Привет"}}},
  };
  for (const auto& c : cases) {
    // Taken before the call, so the last check has the original value to compare with.
    const Json before = c.arguments;
    const auto [action, args] = parse_malformed_action(c.action, c.arguments);
    EXPECT_EQ(action, c.want_action) << c.label;
    EXPECT_EQ(args, c.want_arguments) << c.label;
    EXPECT_EQ(c.arguments, before) << c.label << ": the caller's map changed";
  }
}

TEST(BuiltinSkills, TableOrderAndUniqueNames) {
  const auto skills = create_builtin_skills();
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s->name());
  // The table always ends with message and finish, in that order.
  ASSERT_GE(names.size(), 2u);
  // Relies on the ASSERT above, which stops the test: with fewer than two names the unsigned
  // subtraction would wrap or leave no such element.
  EXPECT_EQ(names[names.size() - 2], "message");
  EXPECT_EQ(names.back(), "finish");
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal names side by side, the only place adjacent_find looks; reaching the end
  // means there are no duplicates. The copy keeps the table order in names intact.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(MessageSkill, SchemaAndDescriptionAreExact) {
  MessageSkill skill;
  EXPECT_EQ(skill.name(), "message");
  // The J delimiter is needed because the schema text itself contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(to_json_line(skill.parameters()),
            R"J({"type": "object", "properties": {"text": {"type": "string", "description": "The message to display to the user"}, )J"
            R"J("attachments": {"type": "array", "items": {"type": "object", "properties": {"file_path": {"type": "string", "description": "Absolute path to the file"}, )J"
            R"J("file_name": {"type": "string", "description": "Display name (optional, defaults to filename from path)"}}, "required": ["file_path"]}, )J"
            R"J("description": "Files to attach (images shown as previews, documents with type icons)"}}, "required": ["text"]})J");
  const std::string d = skill.description();
  // Searching backwards from position 0 can match only there, so this is a starts-with test.
  EXPECT_EQ(d.rfind("Send a message to the user, optionally with file attachments.\n\nUse this tool", 0), 0u);
  EXPECT_NE(d.find("\nParameters:\n  text (string, required): The message to send to the user\n  attachments (array, optional): "
                   "List of files to attach. Each item: {\"file_path\": \"/absolute/path\"}\n\nExample: {\"text\": \"4\"}\n"),
            std::string::npos);
  EXPECT_EQ(d.back(), '}');  // the last example line ends the text: no trailing newline
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 17);  // eighteen lines
}

TEST(FinishSkill, SchemaAndDescriptionAreExact) {
  FinishSkill skill;
  EXPECT_EQ(skill.name(), "finish");
  EXPECT_EQ(skill.description(),
            "Call this tool to indicate you have finished the current task and no further action is needed.");
  // A tool without arguments still carries an empty properties object and an empty required list.
  EXPECT_EQ(to_json_line(skill.parameters()), R"({"type": "object", "properties": {}, "required": []})");
}

// One row for either skill; finish selects which. A failing row expects empty output, an error
// text and an empty metadata object.
struct SkillCase {
  const char* label;
  bool finish;
  Json arguments;
  bool success;
  std::string output;
  std::optional<std::string> error;
  Json metadata;
};

TEST(MessageAndFinish, ExecuteTable) {
  // The first path is made up, the second is relative and has no file_name. Both must come back
  // unchanged, so the skill neither checks paths nor fills in names.
  const Json attachments = Json::parse(R"([{"file_path": "/no/such/file.png", "file_name": "Chart"}, {"file_path": "b"}])");
  const std::vector<SkillCase> cases = {
      {"text only", false, Json{{"text", "Привет"}}, true, "Message sent", std::nullopt, Json{{"text", "Привет"}}},
      {"attachments travel as sent", false, Json{{"text", "see"}, {"attachments", attachments}}, true, "Message sent",
       std::nullopt, Json{{"text", "see"}, {"attachments", attachments}}},
      {"empty attachment list dropped", false, Json{{"text", "x"}, {"attachments", Json::array()}}, true, "Message sent",
       std::nullopt, Json{{"text", "x"}}},
      {"empty text fails even with attachments", false, Json{{"text", ""}, {"attachments", attachments}}, false, "",
       "text is required", Json::object()},
      {"missing text fails", false, Json::object(), false, "", "text is required", Json::object()},
      {"number means its text", false, Json{{"text", 4}}, true, "Message sent", std::nullopt, Json{{"text", "4"}}},
      {"finish ignores arguments", true, Json{{"reason", "done"}}, true, "Task finished", std::nullopt, Json::object()},
  };
  // The same two instances serve every row, so state kept from one call would show up in a later
  // one.
  MessageSkill message;
  FinishSkill finish;
  for (const auto& c : cases) {
    // The cast gives both branches a common type; references to two sibling classes would not
    // compile here.
    BaseSkill& skill = c.finish ? static_cast<BaseSkill&>(finish) : message;
    // The context is empty, so the message text can be observed only in the returned metadata.
    const SkillResult r = run(skill.execute(SkillContext{}, c.arguments));
    EXPECT_EQ(r.success, c.success) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    // Compares the whole object: a leftover attachments key fails the row just as a missing text
    // does.
    EXPECT_EQ(r.metadata, c.metadata) << c.label;
  }
}
