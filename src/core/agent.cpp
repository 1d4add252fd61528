#include "core/agent.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/async_event.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"
#include "config/settings.h"
#include "core/compaction.h"
#include "core/dedup.h"
#include "core/prompts.h"
#include "mcp/registry.h"

namespace korvex {
namespace {

constexpr const char* CANCELLED_LINE = "⊘ Cancelled";
constexpr const char* REMINDER = "You must call the message() tool to respond to the user, then call finish().";

// Events are made by plain functions: g++ 12 mishandles braced lists inside co_yield.
AgentEvent line(std::string text) { return agent_events::ToolLine{std::move(text)}; }
AgentEvent answer_event(std::string text) { return agent_events::Answer{std::move(text)}; }
AgentEvent done_event() { return agent_events::Done{}; }
AgentEvent tokens_event(long long n) { return agent_events::TokenCount{n}; }

// Line feeds become blanks, the ends are trimmed, and the whole fits in `limit` characters.
std::string one_line(const std::string& text, std::size_t limit) {
  return cut_to_fit(trim(replace_all(text, "\n", " ")), limit, "...");
}

// A text value as a progress line shows it: between single quotes, or double quotes when it
// holds a single quote and no double quote; backslashes and control characters escaped.
std::string quote_text(const std::string& s) {
  const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

// Values other than texts and numbers are written as JSON (true, false, null, [..], {..}),
// which reads naturally in one line and keeps nested texts quoted.
std::string format_value(const Json& v) {
  if (v.is_string()) {
    return quote_text(cut_to_fit(v.get_ref<const std::string&>(), 50, "..."));
  }
  return to_json_line(v);
}

// The newest progress of the calls in flight, not yet reported, and the batch's outcome.
struct ProgressBoard {
  std::map<std::string, std::string> latest;  // call id -> progress text
  std::shared_ptr<AsyncEvent> wake = AsyncEvent::create();
  std::optional<std::vector<std::pair<ToolCall, SkillResult>>> pairs;
};

QCoro::Task<void> run_batch(std::shared_ptr<ProgressBoard> board, std::vector<ToolCall> calls, MCPRegistry* registry,
                            PermissionChecker* checker, CancelTokenPtr cancel, ToolProgressSink sink) {
  auto pairs = co_await execute_tools_parallel(std::move(calls), registry, checker, std::move(cancel), std::move(sink));
  board->pairs = std::move(pairs);
  board->wake->set();
}

}  // namespace

std::string Agent::progress_text(const ProgressUpdate& update) {
  std::string text;
  if (update.total && *update.total > 0 && std::isfinite(update.progress)) {
    const double share = std::clamp(update.progress / *update.total, 0.0, 1.0);
    text = std::to_string(static_cast<int>(std::floor(share * 100))) + " %";
  }
  const std::string message = readable_line(update.message, 200);
  if (!message.empty()) text += (text.empty() ? "" : " ") + message;
  return text;
}

std::vector<Message> Agent::messages_for_request() const {
  std::vector<Message> messages = context.get_messages();
  if (!registry_) return messages;
  std::vector<std::pair<std::string, std::string>> servers;
  for (auto& given : registry_->server_instructions()) servers.emplace_back(given.server, given.text);
  const std::string extra = server_instructions_prompt(servers);
  if (extra.empty()) return messages;
  // After the program's own text, and only in what is sent: the servers connected now speak,
  // and nothing of theirs is stored in the conversation.
  if (!messages.empty() && messages.front().role == "system" && messages.front().content)
    *messages.front().content += "\n\n" + extra;
  else
    messages.insert(messages.begin(), Message::system(extra));
  return messages;
}

std::string Agent::format_arguments(const Json& arguments) {
  if (!arguments.is_object()) return {};
  std::string out;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!out.empty()) out += ", ";
    out += it.key() + "=" + format_value(it.value());
  }
  return out;
}

Agent::Agent(std::shared_ptr<BaseLLMClient> llm, MCPRegistry* registry, std::optional<std::string> system_prompt,
             LocalSettings* local_settings, PermissionAskCallback permission_ask_callback,
             std::shared_ptr<BaseLLMClient> classifier_llm)
    : context(system_prompt ? *system_prompt : get_system_prompt()), llm_(std::move(llm)), registry_(registry) {
  if (local_settings) {
    permission_checker_ = std::make_unique<PermissionChecker>(
        local_settings, classifier_llm ? classifier_llm : llm_, llm_, std::move(permission_ask_callback));
  }
}

bool Agent::cancel() {
  if (!running_) return false;
  cancelled_ = true;
  pending_.clear();
  // The conversation stays one the service accepts: every stored call gets its result now,
  // since the request writes nothing more once the generation has moved on.
  close_open_calls();
  ++generation_;
  if (cancel_token_) cancel_token_->cancel();
  return true;
}

bool Agent::queue_message(std::string text) {
  if (!running_) return false;
  pending_.push_back(std::move(text));
  return true;
}

void Agent::reset() {
  cancel();
  ++generation_;
  open_calls_.clear();
  context.clear();
}

std::vector<AgentEvent> Agent::take_queue() {
  std::vector<AgentEvent> events;
  while (!pending_.empty()) {
    std::string text = std::move(pending_.front());
    pending_.pop_front();
    context.add_user_message(text);
    events.push_back(agent_events::Queued{std::move(text)});
  }
  return events;
}

void Agent::store_tool_result(const std::string& id, const std::string& name, const std::string& content) {
  context.add_tool_result(id, name, content);
  const auto it = std::find_if(open_calls_.begin(), open_calls_.end(), [&](const ToolCall& c) { return c.id == id; });
  if (it != open_calls_.end()) open_calls_.erase(it);
}

void Agent::store_result(const ToolCall& call, const SkillResult& result) {
  store_tool_result(call.id, call.name, to_json_line(result.to_dict()));
}

void Agent::close_open_calls() {
  const std::vector<ToolCall> open = std::move(open_calls_);
  open_calls_.clear();
  for (const auto& call : open) context.add_tool_result(call.id, call.name, to_json_line(SkillResult::failure("Cancelled").to_dict()));
}

std::string Agent::result_line(const std::string& tool, bool success, const std::string& text) {
  if (!success) return "✗ " + tool + ": " + one_line(text, settings::ERROR_OUTPUT_TRUNCATION);
  const std::string out = one_line(text, settings::TOOL_OUTPUT_TRUNCATION);
  return "✓ " + tool + ": " + (out.empty() ? std::string("done") : out);
}

QCoro::AsyncGenerator<AgentEvent> Agent::compact(CancelTokenPtr cancel) {
  // A compaction from outside is not part of a request: only its caller's token cancels it,
  // and a reset() while it waits makes it end without writing.
  return compact_with(std::move(cancel));
}

QCoro::AsyncGenerator<AgentEvent> Agent::compact_with(CancelTokenPtr cancel) {
  if (!context.can_compact()) co_return;
  const std::uint64_t generation = generation_;
  const long long old_tokens = context.get_token_count();
  // g++ 12 mishandles braced lists, conditionals and some temporaries inside co_yield and
  // co_await (rejected, or destroyed twice): payloads are built in named variables first.
  AgentEvent started = agent_events::CompactStarted{old_tokens};
  co_yield std::move(started);
  if (generation != generation_) co_return;
  if (before_model_request) {
    QCoro::Task<void> recorded = before_model_request();
    co_await std::move(recorded);
    if (generation != generation_) co_return;
  }
  const SummaryResult summary = co_await generate_summary(llm_, context.get_conversation_for_summary(), cancel);
  // The conversation summarised may have been cleared meanwhile: it must not come back.
  if (summary.summary.empty() || generation != generation_ || (cancel && cancel->is_cancelled())) co_return;
  context.compact(summary.summary);
  const long long new_tokens = context.get_token_count();
  AgentEvent done = agent_events::CompactDone{summary.summary, old_tokens, new_tokens};
  co_yield std::move(done);
  co_yield tokens_event(new_tokens);
}

QCoro::AsyncGenerator<AgentEvent> Agent::run(std::string user_input) {
  running_ = true;
  cancelled_ = false;
  cancel_token_ = make_cancel_token();
  const CancelTokenPtr token = cancel_token_;
  const std::uint64_t generation = generation_;
  const std::uint64_t serial = ++run_serial_;
  // However the sequence ends, normally, by error or abandoned by its consumer.
  struct FlagsReset {
    Agent* agent;
    std::uint64_t generation;
    std::uint64_t serial;
    ~FlagsReset() {
      // Calls left without results (an error, an abandoned sequence) are closed while the
      // context is still this request's.
      if (agent->generation_ == generation) agent->close_open_calls();
      // A cancelled request may finish its last wait after the next one has started: the
      // flags are the newer request's then.
      if (agent->run_serial_ != serial) return;
      agent->running_ = false;
      agent->cancelled_ = false;
    }
  } flags_reset{this, generation, serial};
  // Every wait (a yielded event, the model, the tools, a dialog) may end with the request
  // cancelled or the conversation cleared: checked before anything more is written.
  auto check = [this, generation] {
    if (cancelled_ || generation_ != generation) throw Cancelled();
  };

  context.add_user_message(user_input);

  std::optional<std::string> error;
  bool interrupted = false;
  try {
    for (int iteration = 0; iteration < settings::AGENT_MAX_ITERATIONS; ++iteration) {
      check();

      if (context.is_near_limit() && context.can_compact()) {
        co_yield line("⚠ Context near limit, compacting...");
        check();
        auto compaction = compact_with(token);
        for (auto it = co_await compaction.begin(); it != compaction.end(); co_await ++it) {
          co_yield *it;
          check();
        }
        check();
      }

      if (before_model_request) {
        QCoro::Task<void> recorded = before_model_request();
        co_await std::move(recorded);
        check();
      }
      const Json tools = registry_ ? registry_->get_all_schemas() : Json::array();
      std::optional<Completion> reply;
      if (live_reply) {
        LiveReplySink live = live_reply;
        std::vector<Message> sent = messages_for_request();
        reply = co_await llm_->complete_live(std::move(sent), tools, std::nullopt, token, std::move(live));
      } else {
        std::vector<Message> sent = messages_for_request();
        reply = co_await llm_->complete(std::move(sent), tools, std::nullopt, token);
      }
      check();  // a reply that arrives after cancel() is dropped, not stored

      Message message = std::move(reply->message);
      if (message.tool_calls.empty() && message.content && !message.content->empty()) {
        auto parsed = parse_text_tool_calls(*message.content);
        if (!parsed.empty()) {
          message.tool_calls = std::move(parsed);
          message.content.reset();
        }
      }

      context.add_assistant_message(message);
      open_calls_ = message.tool_calls;
      if (reply->usage) context.update_token_count(*reply->usage);
      else context.estimate_token_count();
      co_yield tokens_event(context.get_token_count());
      check();

      const bool has_message_call = std::any_of(message.tool_calls.begin(), message.tool_calls.end(),
                                                [](const ToolCall& c) { return c.name == "message"; });
      if (message.content && !message.content->empty() && !has_message_call &&
          should_display_content(*message.content, last_displayed_)) {
        last_displayed_ = *message.content;
        co_yield answer_event(*message.content);
        check();
      }

      if (message.tool_calls.empty()) {
        const bool empty_content = !message.content || message.content->empty();
        if (empty_content && message.reasoning_content && !message.reasoning_content->empty()) {
          context.add_user_message(REMINDER);
          continue;
        }
        if (!pending_.empty()) {
          std::vector<AgentEvent> queued = take_queue();
          for (auto& e : queued) co_yield std::move(e);
          continue;
        }
        co_yield done_event();
        co_return;
      }

      // No structured bindings in this coroutine: g++ 12 does not keep them alive across
      // suspension points.
      const DeduplicatedCalls dedup = deduplicate_tool_calls(message.tool_calls);
      const std::vector<ToolCall>& unique = dedup.unique;
      for (const auto& repeat : dedup.repeats) {
        AgentEvent skipped = line("⊘ Skipping duplicate: " + repeat.name);
        co_yield std::move(skipped);
        check();
        store_tool_result(repeat.id, repeat.name,
                          to_json_line(Json{{"success", true}, {"output", "(duplicate call - see previous result)"}}));
      }
      check();

      std::map<std::string, std::string> announced;  // call id -> its line
      for (const auto& call : unique) {
        if (call.name == "message" || call.name == "finish") continue;
        std::string text = "→ " + call.name + "(" + format_arguments(call.arguments) + ")";
        announced[call.id] = text;
        AgentEvent announce = line(std::move(text));
        co_yield std::move(announce);
        check();
      }

      // The calls run while their progress is reported on their lines, the newest of each only.
      auto board = std::make_shared<ProgressBoard>();
      std::weak_ptr<ProgressBoard> weak_board = board;
      ToolProgressSink sink = [weak_board](const std::string& id, const ProgressUpdate& update) {
        const auto b = weak_board.lock();
        if (!b) return;
        std::string text = Agent::progress_text(update);
        if (text.empty()) return;
        b->latest[id] = std::move(text);
        b->wake->set();
      };
      QCoro::Task<void> batch = run_batch(board, unique, registry_, permission_checker_.get(), token, std::move(sink));
      while (!board->pairs) {
        std::shared_ptr<AsyncEvent> wake = board->wake;
        co_await wake->wait();
        board->wake = AsyncEvent::create();
        std::map<std::string, std::string> latest = std::move(board->latest);
        board->latest.clear();
        if (board->pairs) break;  // the results say more than the last progress
        // A request being stopped says nothing more of its calls. (The consumer may leave at
        // any event after cancel(): the batch then ends on its own, in its last phase, which
        // touches only the registry and its own frame.)
        if (cancelled_ || generation_ != generation) continue;
        for (auto it = latest.begin(); it != latest.end(); ++it) {
          const auto where = announced.find(it->first);
          if (where == announced.end()) continue;
          AgentEvent progress = agent_events::ToolProgress{where->second, it->second};
          co_yield std::move(progress);
        }
      }
      co_await std::move(batch);
      auto pairs = std::move(*board->pairs);
      check();
      std::stable_partition(pairs.begin(), pairs.end(), [](const auto& p) { return p.first.name != "finish"; });

      bool next_iteration = false;
      for (std::size_t i = 0; i < pairs.size() && !next_iteration; ++i) {
        const ToolCall& call = pairs[i].first;
        const SkillResult& result = pairs[i].second;
        if (call.name == "finish" && result.success) {
          store_result(call, result);
          // Later finish calls of the same reply still need their results in the conversation.
          for (std::size_t k = i + 1; k < pairs.size(); ++k) store_result(pairs[k].first, pairs[k].second);
          if (!pending_.empty()) {
            std::vector<AgentEvent> queued = take_queue();
            for (auto& e : queued) co_yield std::move(e);
            next_iteration = true;
            break;
          }
          co_yield done_event();
          co_return;
        }
        // Metadata speaks for the built-in tools alone: no other server may make the chat show
        // a file or an attachment.
        const bool builtin = registry_ && registry_->is_builtin_tool(call.name);
        if (call.name == "message" && result.success && builtin) {
          const Json& meta = result.metadata;
          const std::string text = meta.contains("text") && meta["text"].is_string() ? meta["text"].get<std::string>() : "";
          if (!text.empty()) {
            last_displayed_ = text;
            co_yield answer_event(text);
            check();
          }
          if (meta.contains("attachments") && meta["attachments"].is_array() && !meta["attachments"].empty()) {
            AgentEvent offered = agent_events::Attachments{meta["attachments"]};
            co_yield std::move(offered);
            check();
          }
          store_result(call, result);
          continue;
        }
        if (result.success) {
          std::string shown = result_line(call.name, true, result.output);
          AgentEvent succeeded = line(std::move(shown));
          co_yield std::move(succeeded);
          check();
          const Json& meta = result.metadata;
          if (builtin && meta.contains("show_file_card") && meta["show_file_card"].is_boolean() &&
              meta["show_file_card"].get<bool>()) {
            AgentEvent card = agent_events::ToolFile{meta};
            co_yield std::move(card);
            check();
          }
          // What the registry itself saved from another server's result is ours to show.
          const std::vector<Json> saved =
              builtin || !registry_ ? std::vector<Json>() : saved_file_cards(meta, registry_->attachments_folder());
          for (const Json& file : saved) {
            AgentEvent card = agent_events::ToolFile{file};
            co_yield std::move(card);
            check();
          }
        } else {
          const std::string err = result.error && !result.error->empty() ? *result.error : "Unknown error";
          std::string shown = result_line(call.name, false, err);
          AgentEvent failed = line(std::move(shown));
          co_yield std::move(failed);
          check();
        }
        store_result(call, result);
      }
    }
    error = "Agent stopped: exceeded " + std::to_string(settings::AGENT_MAX_ITERATIONS) + " iterations";
  } catch (const Cancelled&) {
    interrupted = true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  if (interrupted) {
    co_yield line(CANCELLED_LINE);
    co_yield done_event();
  } else if (error) {
    AgentEvent failed = agent_events::Failure{*error};
    co_yield std::move(failed);
  }
}

}  // namespace korvex
