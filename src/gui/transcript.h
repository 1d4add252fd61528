#pragma once
// A saved conversation drawn in a chat view as the window showed it: the whole transcript,
// tool lines in their groups, and the summary where the conversation was compacted.
#include <cstddef>
#include <string>
#include <vector>

#include "history/history_types.h"

namespace korvex {

class ChatView;

// About this many entries of the chat are built at once: the end of the conversation first,
// then an older batch each time the user reaches the top.
inline constexpr std::size_t TRANSCRIPT_BATCH = 30;

void show_transcript(ChatView& view, const std::vector<history::Entry>& entries,
                     std::size_t batch = TRANSCRIPT_BATCH);

}  // namespace korvex
