#pragma once

#include <string>
#include <string_view>

namespace krx::platform {

enum class TCreateFileResult {
    cfCreated, // the file is new, holds Bytes and is readable by its owner only
    cfExists,  // something (a file, a folder, a link) already has that name; left untouched
    cfFailed,  // any other failure; ErrorCode holds the OS error, nothing is left behind
};

// Creates Path as a new file, exclusively: a name that exists, or a symbolic link placed there,
// is never followed, opened or replaced. The file gets owner-only permissions, receives Bytes
// unchanged and is closed. A write that fails removes the half-written file.
[[nodiscard]] TCreateFileResult CreateExclusiveFile(const std::string& Path, std::string_view Bytes,
                                                    int& ErrorCode) noexcept;

// True when only the file's owner may read or write it (always true where the OS has no such
// permission bits).
[[nodiscard]] bool IsOwnerOnlyFile(const std::string& Path) noexcept;

} // namespace krx::platform
