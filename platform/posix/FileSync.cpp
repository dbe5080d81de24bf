/*
 * Forces a file's or folder's written data to storage with fsync, retrying while a signal
 * interrupts it; errno is saved across the close, so a failing caller sees fsync's error.
 */
#include "platform/FileSync.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace krx::platform {

bool FlushToDisk(std::string_view Path) noexcept {
    try {
        const std::string Name(Path);
        // Read-only suffices for fsync, and also opens a folder.
        const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
        if (Fd < 0) {
            return false;
        }
        int Result = 0;
        do {
            Result = ::fsync(Fd);
        } while (Result != 0 && errno == EINTR);
        const int SavedErrno = errno;
        ::close(Fd);
        errno = SavedErrno;
        return Result == 0;
    } catch (...) {
        return false;
    }
}

} // namespace krx::platform
