// Small private files that must outlast a power cut.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Adds `text` to the file, which is made when it is missing. True once both are on the disk.
bool append_durably(const std::string& path, std::string_view text);

}  // namespace platform
