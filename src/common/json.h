#pragma once
// JSON values of the wire keep their members in the order they were written.
#include <nlohmann/json.hpp>

namespace korvex {
using Json = nlohmann::ordered_json;
}
