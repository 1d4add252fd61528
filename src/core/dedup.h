#pragma once
// Two guards applied to every model reply: a repeat filter for plain-text answers and the
// removal of identical tool calls within one reply.
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "llm/message.h"

namespace korvex {

// Jaccard index of the two texts' word sets (lower-cased, split at white-space runs), 0.0 to 1.0.
double text_similarity(std::string_view a, std::string_view b);

// True when `content` is to be shown: nothing shown yet, or not more similar than `threshold`.
bool should_display_content(std::string_view content, std::string_view last_displayed,
                            double threshold = settings::SIMILARITY_THRESHOLD);

// The calls of one reply split into first occurrences and later repeats, both in input order.
struct DeduplicatedCalls {
  std::vector<ToolCall> unique;
  std::vector<ToolCall> repeats;
};

// A call repeats an earlier one when the name and the arguments (members compared without
// regard to order, at every depth) are equal; ids play no part.
DeduplicatedCalls deduplicate_tool_calls(const std::vector<ToolCall>& calls);

// The comparison key of one call: its name and its arguments as one line of JSON with the
// members of every object sorted by key.
std::string tool_call_key(const ToolCall& call);

}  // namespace korvex
