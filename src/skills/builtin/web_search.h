#pragma once
// The web tool: a search that lists titles, addresses and snippets from the results page,
// and a page fetch whose readable text the text model reads for a given task (the agent
// gets that answer, never the page).
#include <chrono>
#include <map>
#include <string>

#include "skills/skill.h"

namespace korvex {

class WebSearchSkill : public BaseSkill {
 public:
  std::string name() const override { return "web_search"; }
  std::string description() const override;
  Json parameters() const override;
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override;

  static const char* const FETCH_SYSTEM_PROMPT;
  static const char* const USER_AGENT;

 private:
  QCoro::Task<SkillResult> _search(SkillContext ctx, Json args);
  QCoro::Task<SkillResult> _fetch(SkillContext ctx, Json args);
  QCoro::Task<SkillResult> _read_page(SkillContext ctx, std::string text, std::string url, std::string task,
                                      std::string content_type);
  void _store(const std::string& url, std::string text, std::chrono::steady_clock::time_point at);

  // Reduced page text by the address exactly as the model wrote it. Shared by every call of
  // the process and touched only on its event loop.
  struct CacheEntry {
    std::string text;
    std::chrono::steady_clock::time_point fetched_at;
  };
  std::map<std::string, CacheEntry> cache_;
  std::size_t cache_bytes_ = 0;
};

}  // namespace korvex
