/*
 * Creates a file only if its name is unused, writes the given bytes to it and removes it again if
 * writing or closing fails. It also checks that a path is a regular file with no group or other
 * permissions.
 */
#include "platform/TempFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krx::platform {

TCreateFileResult CreateExclusiveFile(const std::string& Path, std::string_view Bytes,
                                      int& ErrorCode) noexcept {
    ErrorCode = 0;
    // O_EXCL together with O_NOFOLLOW never opens an existing file or follows a link. Mode 0600 is
    // further reduced by the umask.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ErrorCode = errno;
        // With O_EXCL a dangling or live link at the name also reports EEXIST.
        return ErrorCode == EEXIST ? TCreateFileResult::cfExists : TCreateFileResult::cfFailed;
    }
    const char* data = Bytes.data();
    std::size_t left = Bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ErrorCode = errno;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // A close error is recorded only if no write error came first, so the first failure is
    // reported.
    if (::close(fd) != 0 && ErrorCode == 0) {
        ErrorCode = errno;
    }
    if (ErrorCode != 0) {
        ::unlink(Path.c_str());
        return TCreateFileResult::cfFailed;
    }
    return TCreateFileResult::cfCreated;
}

bool IsOwnerOnlyFile(const std::string& Path) noexcept {
    struct stat st {};
    // lstat does not follow a link, so a link fails S_ISREG even if it points to a regular file.
    if (::lstat(Path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

} // namespace krx::platform
