#pragma once
// What every tool offers, what it is given while it runs, and what it gives back.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "llm/message.h"

namespace korvex {

struct SkillResult {
  bool success = false;
  std::string output;
  std::optional<std::string> error;
  Json metadata = Json::object();

  SkillResult() = default;
  SkillResult(bool success_, std::string output_, std::optional<std::string> error_ = std::nullopt,
              Json metadata_ = Json::object())
      : success(success_), output(std::move(output_)), error(std::move(error_)), metadata(std::move(metadata_)) {}

  static SkillResult failure(std::string error_, std::string output_ = {}) {
    return SkillResult(false, std::move(output_), std::move(error_));
  }

  // What the model reads: exactly "success", "output", "error" (null when absent).
  Json to_dict() const;
};

struct SkillContext {
  std::shared_ptr<BaseLLMClient> llm;
  std::shared_ptr<BaseLLMClient> vision_llm;
  std::function<QCoro::Task<void>(std::string)> send_message;
  std::optional<std::string> working_directory;
  // Fired when the call is abandoned (the peer went away or cancelled it).
  CancelTokenPtr cancel;
};

class BaseSkill {
 public:
  virtual ~BaseSkill() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual Json parameters() const = 0;
  // Both arguments by value: the coroutine may outlive the caller's objects.
  virtual QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) = 0;

 protected:
  static QCoro::Task<void> notify(SkillContext ctx, std::string message);
  static QCoro::Task<std::optional<Message>> llm_complete(SkillContext ctx, std::vector<Message> messages);
  static QCoro::Task<std::optional<Message>> vision_llm_complete(SkillContext ctx, std::vector<Message> messages);
};

}  // namespace korvex
