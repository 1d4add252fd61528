#include "common/sse_reader.h"

namespace korvex {

// A line may carry the "data: " prefix on top of a whole message.
SseEventReader::SseEventReader(std::size_t max_data) : max_data_(max_data), framer_(max_data + 16, LineFramer::Ends::Any) {}

void SseEventReader::feed(std::string_view bytes, const EventSink& on_event) {
  framer_.feed(
      bytes, [&](std::string_view line) { take_line(line, on_event); }, [this](const DroppedLine& d) { take_dropped(d); });
}

void SseEventReader::take_dropped(const DroppedLine& d) {
  // One line longer than any message: the event it belongs to is lost.
  if (!oversize_) {
    // What the event kept so far may hold its id; the event is lost either way.
    id_.reset();
    id_.feed(data_);
    std::string().swap(data_);
  }
  oversize_ = true;
  has_data_ = true;
  bytes_ += d.bytes;
  if (d.id && !dropped_id_) dropped_id_ = d.id;
}

void SseEventReader::take_line(std::string_view line, const EventSink& on_event) {
  if (line.empty()) {
    dispatch(on_event);
    return;
  }
  if (line[0] == ':') return;  // comment / keep-alive
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "event") {
    name_ = value;
  } else if (field == "data") {
    const std::size_t added = value.size() + (has_data_ ? 1 : 0);
    has_data_ = true;
    bytes_ += added;
    if (!oversize_ && data_.size() + added > max_data_) {
      oversize_ = true;
      id_.reset();
      id_.feed(data_);
      std::string().swap(data_);
    }
    if (oversize_) {
      id_.feed("\n");
      id_.feed(value);
      return;
    }
    if (added > value.size()) data_.push_back('\n');
    data_ += value;
  } else if (field == "id") {
    // An id with a NUL is ignored, as the event-stream rules say; a long one is a hostile one.
    if (value.find('\0') == std::string_view::npos && value.size() <= 1024) {
      last_event_id_ = value;
      has_event_id_ = !value.empty();  // an empty id resets it: nothing to resume after
    }
  } else if (field == "retry") {
    if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos)
      retry_ms_ = std::stoll(std::string(value));
  }
}

void SseEventReader::dispatch(const EventSink& on_event) {
  SseEvent event;
  event.name = name_.empty() ? "message" : std::move(name_);
  event.data = std::move(data_);
  event.oversize = oversize_;
  event.bytes = bytes_;
  event.event_id = last_event_id_;
  if (oversize_) event.id = dropped_id_ ? dropped_id_ : id_.id();
  const bool had_data = has_data_;
  dropped_id_.reset();
  name_.clear();
  data_.clear();
  has_data_ = false;
  oversize_ = false;
  bytes_ = 0;
  if (had_data) on_event(std::move(event));
}

}  // namespace korvex
