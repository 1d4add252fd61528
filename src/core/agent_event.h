#pragma once
#include <string>

#include "common/json.h"

namespace korvex {

// What the agent reports to whoever shows it. `data` is text for the line-like events and an
// object for the others; null when the event carries nothing.
struct AgentEvent {
  std::string type;
  Json data;

  static AgentEvent text(std::string type, std::string text) { return {std::move(type), Json(std::move(text))}; }
};

}  // namespace korvex
