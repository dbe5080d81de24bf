#pragma once

#include <string_view>

namespace krx::platform {

// Forces what was written to a file, or the entries of a folder, out to the storage device, so
// that a file put in place by a rename survives a crash or a power loss right after it. True on
// success; on failure LastErrorCode() says why.
bool FlushToDisk(std::string_view Path) noexcept;

} // namespace krx::platform
