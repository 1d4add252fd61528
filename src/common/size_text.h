#pragma once
// How a file size is shown to the model and to the user: "512 B", "1.5 KB", "3.2 MB".
#include <cstdint>
#include <string>

namespace korvex {

// Below 1024 bytes "{n} B"; below 1 MiB the size in KiB with one decimal and " KB";
// otherwise in MiB with one decimal and " MB" (1048575 bytes read "1024.0 KB").
std::string format_size(std::uint64_t bytes);

}  // namespace korvex
