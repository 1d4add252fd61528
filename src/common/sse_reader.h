#pragma once
// An event stream (a remote tool server's, a model reply written as it is generated) read as
// events: "event:" names one, "data:" lines join into its data, a blank line ends it; "id:" and
// "retry:" are kept for reconnecting. Kept apart from the network so that the reading
// of hostile bytes can be checked on its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/line_framer.h"

namespace korvex {

struct SseEvent {
  std::string name;        // "message" when the stream named none
  std::string data;        // empty for an over-size event
  bool oversize = false;   // the data grew past the limit and was not kept
  std::size_t bytes = 0;   // how much data the event carried
  std::optional<Json> id;  // for an over-size event: the request id, when one could be read
  std::string event_id;    // the stream's last event id as of this event (may be empty)
};

class SseEventReader {
 public:
  using EventSink = std::function<void(SseEvent)>;

  // An event whose data grows past `max_data` bytes is not kept: only its request id is looked for.
  explicit SseEventReader(std::size_t max_data);

  // Every event completed by these bytes goes to `on_event`; events without data are not
  // passed on. An event still open when the stream ends is never delivered.
  void feed(std::string_view bytes, const EventSink& on_event);

  // The last "id:" the stream gave (empty when none, or when an empty one reset it); it
  // carries over to later events.
  const std::string& last_event_id() const { return last_event_id_; }
  bool has_event_id() const { return has_event_id_; }
  // The last valid "retry:" in milliseconds, when the stream gave one.
  const std::optional<long long>& retry_ms() const { return retry_ms_; }

 private:
  void take_line(std::string_view line, const EventSink& on_event);
  void take_dropped(const DroppedLine& d);
  void dispatch(const EventSink& on_event);

  std::size_t max_data_;
  LineFramer framer_;
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  bool oversize_ = false;
  std::size_t bytes_ = 0;
  JsonIdSniffer id_;
  std::optional<Json> dropped_id_;  // the id of a line of this event that was too long to keep
  std::string last_event_id_;
  bool has_event_id_ = false;
  std::optional<long long> retry_ms_;
};

}  // namespace korvex
