/*
 * Turns a tool's result into the JSON the model reads, and gives tools guarded access to what
 * their context may lack: without a message callback the notice is dropped, and without a model
 * client the completion comes back empty.
 */
#include "skills/skill.h"

namespace korvex {

Json SkillResult::to_dict() const {
  Json out = Json::object();
  out["success"] = success;
  out["output"] = output;
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

QCoro::Task<void> BaseSkill::notify(SkillContext ctx, std::string message) {
  if (ctx.send_message) co_await ctx.send_message(std::move(message));
}

namespace {
// The client comes in as a shared pointer by value, so this coroutine keeps it alive for the whole
// await.
QCoro::Task<std::optional<Message>> complete_with(std::shared_ptr<BaseLLMClient> client, std::vector<Message> messages,
                                                  CancelTokenPtr cancel) {
  if (!client) co_return std::nullopt;
  Completion c = co_await client->complete(std::move(messages), std::nullopt, std::nullopt, cancel);
  co_return std::move(c.message);
}
}  // namespace

QCoro::Task<std::optional<Message>> BaseSkill::llm_complete(SkillContext ctx, std::vector<Message> messages) {
  co_return co_await complete_with(ctx.llm, std::move(messages), ctx.cancel);
}

QCoro::Task<std::optional<Message>> BaseSkill::vision_llm_complete(SkillContext ctx, std::vector<Message> messages) {
  co_return co_await complete_with(ctx.vision_llm, std::move(messages), ctx.cancel);
}

}  // namespace korvex
