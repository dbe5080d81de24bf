/*
 * Gathers system and file facts for the log and writes log files: OS version names, file versions,
 * search-path lookups, modification times and emptiness checks, plus appending bytes or lines.
 * File-system calls use the std::filesystem overloads that take an error_code. GetFileVersion and
 * FindOnSearchPath catch every exception and fall back to a neutral value, while AppendToFile
 * reports its failures as EInOutError. OS-specific answers come from the krx::platform layer.
 */
#include "support/ZRSysInfo.h"

#include "platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Returned by every failure path of GetFileVersion, and when a file has no version.
constexpr std::string_view NoFileVersion = "0.0.0.0";

bool IsPathSeparator(char C) {
    return C == '/' || C == '\\';
}

// Accepts both separator kinds, so "a\\b/c.txt" gives "c.txt"; a trailing separator gives an empty
// name.
std::string FileNamePart(std::string_view Path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < Path.size(); ++i) {
        if (IsPathSeparator(Path[i])) {
            start = i + 1;
        }
    }
    return std::string(Path.substr(start));
}

// "1.2.3" of "libfoo.so.1.2.3"; empty when the name carries no numeric version suffix.
std::string SharedObjectVersionSuffix(const std::string& Name) {
    // For "libfoo.so.1.2.3" the match is at index 6, so the suffix starts at index 10 and is
    // "1.2.3". "1..2", ".1", "1." and "1a" are all rejected.
    const auto so = Name.rfind(".so.");
    if (so == std::string::npos) {
        return {};
    }
    const std::string suffix = Name.substr(so + 4);
    if (suffix.empty() || suffix.front() == '.' || suffix.back() == '.' ||
        suffix.find_first_not_of("0123456789.") != std::string::npos ||
        suffix.find("..") != std::string::npos) {
        return {};
    }
    return suffix;
}

// Deleter for std::unique_ptr, so the file is closed on every throwing path of AppendToFile.
struct TFileCloser {
    void operator()(std::FILE* F) const noexcept { std::fclose(F); }
};

} // namespace

std::string OSVersionName(int Major, int Minor, int Build, std::string_view ServicePack) {
    std::string name;
    // Major 10 ignores Minor. A minor number not listed under 5 or 6 leaves the name empty, so the
    // result then begins with " Build". Example: (6, 1, 7601, "Service Pack 1") gives "Windows 7
    // Build 7601 (Service Pack 1)"; (11, 0, 1, "") gives "11.0 Build 1".
    switch (Major) {
    case 5:
        name = Minor == 0   ? "Windows 2000"
               : Minor == 1 ? "Windows XP"
               : Minor == 2 ? "Windows XP64"
                            : "";
        break;
    case 6:
        name = Minor == 0   ? "Vista"
               : Minor == 1 ? "Windows 7"
               : Minor == 2 ? "Windows 8"
               : Minor == 3 ? "Windows 8.1"
                            : "";
        break;
    case 10:
        name = "Windows 10";
        break;
    default:
        name = std::to_string(Major) + "." + std::to_string(Minor);
        break;
    }
    name += " Build " + std::to_string(Build);
    if (!ServicePack.empty()) {
        name += " (" + std::string(ServicePack) + ")";
    }
    return name;
}

std::string OSDescription() {
    return krx::platform::OSDescriptionText();
}

std::string GetFileVersion(std::string_view FileName) {
    try {
        std::error_code ec;
        // canonical follows symbolic links and fails for a missing file. A link named libfoo.so
        // therefore yields the real file name, e.g. libfoo.so.1.2.3, for the suffix check below.
        const fs::path resolved = fs::canonical(fs::path(FileName), ec);
        if (ec) {
            return std::string(NoFileVersion);
        }
        // Our own binaries carry a version record; for others the loader's file naming
        // convention (libfoo.so.1.2.3) is the only version there is.
        if (std::string version = krx::platform::EmbeddedFileVersion(resolved.string());
            !version.empty()) {
            return version;
        }
        if (std::string suffix = SharedObjectVersionSuffix(resolved.filename().string());
            !suffix.empty()) {
            return suffix;
        }
    } catch (...) {
    }
    return std::string(NoFileVersion);
}

std::string FindOnSearchPath(std::string_view FileName) {
    try {
        if (FileName.empty()) {
            return {};
        }
        std::error_code ec;
        const std::string name(FileName);
        // A name that contains "/" is taken as a path and checked directly, never searched. A
        // backslash does not count here.
        if (name.find('/') != std::string::npos) {
            return fs::is_regular_file(name, ec)
                       ? fs::absolute(name, ec).lexically_normal().string()
                       : std::string();
        }
        // Folders are tried in the platform's order, and the first regular file found wins;
        // lexically_normal removes "." and ".." components textually.
        for (const auto& folder : krx::platform::FileSearchFolders()) {
            const fs::path candidate = fs::path(folder) / name;
            if (fs::is_regular_file(candidate, ec)) {
                return fs::absolute(candidate, ec).lexically_normal().string();
            }
        }
    } catch (...) {
    }
    return {};
}

// Example: ("a/b.txt", "logs") gives "logs/b.txt". An empty Dir gives "/b.txt".
std::string ChangeFileDir(std::string_view FileName, std::string_view Dir) {
    std::string result(Dir);
    if (result.empty() || !IsPathSeparator(result.back())) {
        result += '/';
    }
    return result + FileNamePart(FileName);
}

void AppendToFile(std::string_view FileName, const void* Buffer, std::size_t Count, bool Rewrite) {
    const fs::path path{std::string(FileName)};
    std::error_code ec;
    // With Rewrite, the file is removed first; a remove failure is reported only when the file
    // existed.
    if (Rewrite && fs::exists(path, ec)) {
        fs::remove(path, ec);
        if (ec) {
            throw EInOutError("Cannot delete file \"" + path.string() + "\": " + ec.message());
        }
    }
    // The folder chain is created only when the file is missing and the path names a folder.
    if (!fs::exists(path, ec) && path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            throw EInOutError("Cannot create folder \"" + path.parent_path().string() +
                              "\": " + ec.message());
        }
    }
    // Append mode: every write goes to the current end, also when another writer appended.
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(path.c_str(), "ab"));
    if (!file) {
        throw EInOutError("Cannot open file \"" + path.string() +
                          "\": " + std::generic_category().message(errno));
    }
    if (Count > 0 && std::fwrite(Buffer, 1, Count, file.get()) != Count) {
        throw EInOutError("Cannot write file \"" + path.string() +
                          "\": " + std::generic_category().message(errno));
    }
    // release() hands the pointer over, so the deleter will not close it a second time; a failing
    // fclose still counts as a write error, because buffered bytes are flushed there.
    if (std::fclose(file.release()) != 0) {
        throw EInOutError("Cannot write file \"" + path.string() +
                          "\": " + std::generic_category().message(errno));
    }
}

void AppendLine(std::string_view FileName, std::string_view Text) {
    // Makes two separate open, append and close cycles. The line always ends in CR LF, whatever
    // the platform.
    AppendToFile(FileName, Text.data(), Text.size());
    AppendToFile(FileName, "\r\n", 2);
}

TDateTime GetFileDateTime(std::string_view FileName) {
    // Names containing "*" or "?" are refused before any platform call.
    if (FileName.find_first_of("*?") != std::string_view::npos) {
        return 0;
    }
    const auto ns = krx::platform::FileModificationTimeNs(FileName);
    return ns ? UnixNsToDateTime(*ns) : 0;
}

bool IsFileEmpty(std::string_view FileName) {
    const fs::path path{std::string(FileName)};
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false; // present but unreadable: not known to be empty
    }
    // A fresh stream starts at position 0, so a file holding only the 3-byte mark counts as empty.
    SkipUtf8Bom(in);
    return in.peek() == std::ifstream::traits_type::eof();
}

std::int32_t SkipUtf8Bom(std::istream& Stream) {
    // Clears earlier error flags, so the seeks and tellg below can work on a stream that has
    // already hit its end.
    Stream.clear();
    const auto remembered = Stream.tellg();
    Stream.seekg(0, std::ios::end);
    const auto size = Stream.tellg();
    Stream.seekg(0, std::ios::beg);
    if (size < 3) {
        return 0;
    }
    char bytes[3] = {};
    Stream.read(bytes, 3);
    // When the mark is present, the position is left after it, whatever position the stream had
    // before.
    if (Stream.gcount() == 3 && bytes[0] == '\xEF' && bytes[1] == '\xBB' && bytes[2] == '\xBF') {
        return 3;
    }
    // The read may have set eof or fail, which must be cleared before seeking back to the
    // remembered position.
    Stream.clear();
    Stream.seekg(remembered);
    return 0;
}
