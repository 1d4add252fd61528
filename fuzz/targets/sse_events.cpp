// The event stream of a remote tool server: the pieces the bytes arrive in change nothing,
// kept data stays within the limit, and an over-size event keeps no data.
#include "fuzz_support.h"
#include "common/sse_reader.h"

namespace {

struct Event {
  std::string name;
  std::string data;
  bool oversize;
  std::size_t bytes;
  std::optional<korvex::Json> id;
  bool operator==(const Event&) const = default;
};

std::vector<Event> run(std::size_t max_data, const std::vector<std::string_view>& parts) {
  korvex::SseEventReader reader(max_data);
  std::vector<Event> events;
  for (const auto part : parts)
    reader.feed(part, [&](korvex::SseEvent e) {
      FUZZ_CHECK(!e.name.empty());
      if (e.oversize) {
        FUZZ_CHECK(e.data.empty());
        FUZZ_CHECK(e.bytes > max_data);
      } else {
        FUZZ_CHECK(e.data.size() <= max_data);
        FUZZ_CHECK(e.data.size() == e.bytes);
        FUZZ_CHECK(!e.id);
      }
      events.push_back(Event{e.name, e.data, e.oversize, e.bytes, e.id});
    });
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t max_data = 1 + data[0] % 96;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  const std::vector<Event> whole = run(max_data, {input});
  FUZZ_CHECK(whole == run(max_data, fuzz::pieces(input, data[0])));
  return 0;
}
