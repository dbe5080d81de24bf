// POSIX (Linux) implementation of the OS-neutral declarations in platform/Platform.h.

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>

extern char** environ; // NOLINT: the process environment, declared by POSIX

namespace krx::platform {

namespace {

// The loader's text for the last failed module call on this thread, with the error code it was
// recorded under; a later OS error with another code does not reuse the text.
struct TLoaderFailure {
    // The errno value the failure was recorded under; Text is reused only while errno still equals
    // it.
    int Code = 0;
    std::string Text;
};
thread_local TLoaderFailure GLoaderFailure;

// Takes dlerror's text, which dlerror then clears, stores it with the error code, and sets errno
// to that code so that LastLoaderError finds the two matching.
void RecordLoaderFailure(int SavedErrno) {
    const char* text = dlerror();
    // dlopen does not always leave errno set; a failure must still read as one.
    const int code = SavedErrno != 0 ? SavedErrno : ENOEXEC;
    GLoaderFailure.Code = code;
    GLoaderFailure.Text = text != nullptr ? text : "";
    errno = code;
}

void ClearLoaderFailure() {
    GLoaderFailure.Code = 0;
    GLoaderFailure.Text.clear();
}

// Folder part of Path without its trailing slash: "/a/b" gives "/a", "/a" gives "/", and a bare
// name gives an empty string.
std::string FolderOf(const std::string& Path) {
    const auto pos = Path.rfind('/');
    if (pos == std::string::npos) {
        return {};
    }
    return pos == 0 ? std::string("/") : Path.substr(0, pos);
}

std::string BaseNameOf(std::string_view Path) {
    const auto pos = Path.rfind('/');
    return std::string(pos == std::string_view::npos ? Path : Path.substr(pos + 1));
}

bool IsRegularFile(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RealPath(const std::string& Path) {
    char* resolved = ::realpath(Path.c_str(), nullptr);
    if (resolved == nullptr) {
        return Path;
    }
    std::string result(resolved);
    std::free(resolved); // NOLINT: realpath allocates with malloc
    return result;
}

// Texts match only at equal length, folding case for ASCII letters alone; bytes at or above 0x80
// must be identical.
bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
        const auto a = static_cast<unsigned char>(A[i]);
        const auto b = static_cast<unsigned char>(B[i]);
        if (a != b && !(a < 0x80 && b < 0x80 && std::tolower(a) == std::tolower(b))) {
            return false;
        }
    }
    return true;
}

// Trailing slashes are stripped, so "/usr/lib/" and "/usr/lib" count once, while "/" stays as it
// is; an empty folder is ignored, and the first occurrence keeps its place.
void AddUnique(std::vector<std::string>& List, std::string Folder) {
    while (Folder.size() > 1 && Folder.back() == '/') {
        Folder.pop_back();
    }
    if (!Folder.empty() && std::find(List.begin(), List.end(), Folder) == List.end()) {
        List.push_back(std::move(Folder));
    }
}

// Folders named in a loader configuration file, following its include lines.
void ReadLoaderConfig(const std::string& FileName, std::vector<std::string>& Folders, int Depth) {
    // Depths 0 through 8 are read, so files that include each other stop after nine levels.
    if (Depth > 8) {
        return;
    }
    std::ifstream in(FileName);
    std::string line;
    while (std::getline(in, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            continue;
        }
        // Trims blanks at both ends, so the include test and the leading '/' test see the text
        // itself.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line.rfind("include", 0) == 0 && line.size() > 7 &&
            (line[7] == ' ' || line[7] == '\t')) {
            std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
            if (!pattern.empty() && pattern.front() != '/') {
                pattern = FolderOf(FileName) + "/" + pattern;
            }
            glob_t matches{};
            if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
                for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
                    ReadLoaderConfig(matches.gl_pathv[i], Folders, Depth + 1);
                }
            }
            ::globfree(&matches);
        } else if (line.front() == '/') {
            AddUnique(Folders, line);
        }
    }
}

// The loader's compiled-in and configured folders, as it reports them for the executable.
void AddLoaderDefaultFolders(std::vector<std::string>& Folders) {
    // dlopen(nullptr) gives the main program, whose library search list the loader can report.
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    if (self != nullptr) {
        Dl_serinfo size{};
        // The first RTLD_DI_SERINFOSIZE call learns the buffer size and entry count. The buffer is
        // then primed with both and passed to SERINFOSIZE again and then to SERINFO, which fills
        // the dls_serpath entries.
        if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0) {
            std::vector<unsigned char> buffer(size.dls_size);
            auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
            info->dls_size = size.dls_size;
            info->dls_cnt = size.dls_cnt;
            if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 &&
                ::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
                for (unsigned int i = 0; i < info->dls_cnt; ++i) {
                    if (info->dls_serpath[i].dls_name != nullptr) {
                        AddUnique(Folders, info->dls_serpath[i].dls_name);
                    }
                }
            }
        }
        ::dlclose(self);
    }
    // Configured folders, then the usual system folders, come after the loader's own list;
    // AddUnique keeps each folder at its first position.
    ReadLoaderConfig("/etc/ld.so.conf", Folders, 0);
    for (const char* folder : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) {
        AddUnique(Folders, folder);
    }
}

struct TFindModule {
    std::string_view Name;
    std::string Path;
};

// A module matches by its file name exactly, or with a version suffix (libfoo.so.3 for libfoo.so).
bool ModuleNameMatches(std::string_view FileName, std::string_view Name) {
    if (FileName == Name) {
        return true;
    }
    // E.g. Name libfoo.so matches libfoo.so.3 and libfoo.so.3.1, but neither libfoo.so.x nor
    // libfoo.so. with nothing after the dot.
    return FileName.size() > Name.size() + 1 && FileName.substr(0, Name.size()) == Name &&
           FileName[Name.size()] == '.' &&
           FileName.substr(Name.size() + 1).find_first_not_of("0123456789.") ==
               std::string_view::npos;
}

// One dlopen with its outcome recorded for the loader's error text; an empty name never reaches
// the loader, which would hand back the executable itself.
void* OpenModule(const std::string& Name, const char* EmptyText) {
    if (Name.empty()) {
        errno = ENOENT;
        GLoaderFailure = {ENOENT, EmptyText};
        return nullptr;
    }
    // errno is cleared first so that RecordLoaderFailure can tell whether dlopen set it.
    errno = 0;
    // RTLD_NOW resolves every symbol at load, so missing ones fail here rather than at first use;
    // RTLD_LOCAL keeps the module's symbols out of other modules' lookups.
    void* handle = ::dlopen(Name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        RecordLoaderFailure(errno);
    } else {
        ClearLoaderFailure();
    }
    return handle;
}

} // namespace

// --- Modules --------------------------------------------------------------------------------

TModuleHandle LoadModule(std::string_view Path) noexcept {
    try {
        std::string path(Path);
        // Without a slash the loader would search; a path is meant to be taken as it is.
        if (!path.empty() && path.find('/') == std::string::npos) {
            path = "./" + path;
        }
        return OpenModule(path, "empty module path");
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

TModuleHandle LoadModuleByName(std::string_view Name) noexcept {
    try {
        // A name with a slash is treated as a path and is not searched for.
        if (Name.find('/') != std::string_view::npos) {
            return LoadModule(Name);
        }
        // The executable's folder comes first, as on the desktop system this program comes from.
        const std::string folder = FolderOf(ExecutablePath());
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + std::string(Name);
            // Only a regular file in the executable's folder is taken; otherwise the loader's own
            // search decides.
            if (IsRegularFile(candidate)) {
                return LoadModule(candidate);
            }
        }
        return OpenModule(std::string(Name), "empty module name");
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

void* ModuleExport(TModuleHandle Module, std::string_view Name) noexcept {
    if (Module == nullptr) {
        return nullptr;
    }
    try {
        const std::string name(Name);
        ::dlerror();
        return ::dlsym(Module, name.c_str());
    } catch (...) {
        return nullptr;
    }
}

bool FreeModule(TModuleHandle Module) noexcept {
    if (Module == nullptr) {
        return false;
    }
    if (::dlclose(Module) != 0) {
        try {
            // A failed unload is recorded like a failed load, so LastLoaderError can give the
            // loader's text.
            RecordLoaderFailure(errno);
        } catch (...) {
        }
        return false;
    }
    return true;
}

std::string LastLoaderError() {
    // errno is read first, before anything below can change it.
    const int code = errno;
    // The loader's text describes the current error only while no later call changed errno.
    if (!GLoaderFailure.Text.empty() && GLoaderFailure.Code == code) {
        return GLoaderFailure.Text;
    }
    return code == 0 ? std::string() : ErrorCodeText(code);
}

int LastErrorCode() noexcept {
    return errno;
}

void SetLastErrorCode(int Code) noexcept {
    errno = Code;
}

std::string ErrorCodeText(int Code) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(Code, buffer, sizeof buffer);
    std::string result = text != nullptr ? text : "";
    // Trailing line breaks are trimmed so the text can be embedded in a message.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
        result.pop_back();
    }
    return result;
}

std::string ExecutablePath() {
    std::string buffer(4096, '\0');
    // readlink writes no terminating NUL, so the buffer is cut to the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) {
        return {};
    }
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

std::string OwnModulePath() {
    Dl_info info{};
    // The address of this static lies in whichever module holds this code, so dladdr names that
    // module.
    static const int anchor = 0;
    if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return ExecutablePath();
    }
    // The loader names the main program as it was started (possibly relative or bare), so the
    // executable is recognised by its load address and named by the kernel.
    if (reinterpret_cast<std::uintptr_t>(info.dli_fbase) == ExecutableLoadAddress()) {
        return ExecutablePath();
    }
    return RealPath(info.dli_fname);
}

std::string ModulePath(TModuleHandle Module) {
    if (Module == nullptr) {
        return {};
    }
    link_map* map = nullptr;
    if (::dlinfo(Module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        return ExecutablePath(); // the main program has no name in its link map
    }
    return RealPath(map->l_name);
}

std::string LoadedModulePathByName(std::string_view Name) {
    // The callback stops the walk at the first loaded object whose base name matches, e.g.
    // libfoo.so finding /usr/lib/libfoo.so.3. The main program's entry has an empty name and is
    // skipped. For that reason the executable is matched afterwards, and only by its exact base
    // name.
    TFindModule find{Name, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* Info, std::size_t, void* Data) -> int {
            auto* f = static_cast<TFindModule*>(Data);
            if (Info->dlpi_name == nullptr || Info->dlpi_name[0] == '\0') {
                return 0;
            }
            if (ModuleNameMatches(BaseNameOf(Info->dlpi_name), f->Name)) {
                f->Path = Info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &find);
    if (find.Path.empty()) {
        if (BaseNameOf(ExecutablePath()) == Name) {
            return ExecutablePath();
        }
        return {};
    }
    return RealPath(find.Path);
}

TModuleHandle ExecutableHandle() noexcept {
    // The main program's handle stays valid for the life of the process; the extra reference
    // this keeps is harmless.
    static void* const handle = ::dlopen(nullptr, RTLD_LAZY);
    return handle;
}

std::uintptr_t ExecutableLoadAddress() noexcept {
    std::uintptr_t address = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* Info, std::size_t, void* Data) -> int {
            // The first object reported is the main program; its lowest loaded segment is where
            // its ELF header is mapped.
            std::uintptr_t lowest = UINTPTR_MAX;
            // E.g. a load bias of 0 with a lowest p_vaddr of 0x400000 gives 0x400000; a bias of
            // 0x400000 with a lowest p_vaddr of 0 gives the same address. OwnModulePath compares
            // the result with dladdr's dli_fbase.
            for (int i = 0; i < Info->dlpi_phnum; ++i) {
                if (Info->dlpi_phdr[i].p_type == PT_LOAD) {
                    lowest = std::min<std::uintptr_t>(lowest, Info->dlpi_phdr[i].p_vaddr);
                }
            }
            *static_cast<std::uintptr_t*>(Data) =
                Info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
            // Returning 1 ends the walk after the first object.
            return 1;
        },
        &address);
    return address;
}

// Order: the executable's folder, then each LD_LIBRARY_PATH entry, then the loader's folders, each
// folder only once.
std::vector<std::string> FileSearchFolders() {
    std::vector<std::string> folders;
    AddUnique(folders, FolderOf(ExecutablePath()));
    if (const char* paths = std::getenv("LD_LIBRARY_PATH"); paths != nullptr) {
        std::string list(paths);
        std::size_t start = 0;
        // Both ':' and ';' separate entries, and AddUnique drops empty ones such as the middle of
        // "a::b". The <= still reads the empty tail after a final separator; the loop ends once
        // start passes the size.
        while (start <= list.size()) {
            const auto end = std::min(list.find_first_of(":;", start), list.size());
            AddUnique(folders, list.substr(start, end - start));
            start = end + 1;
        }
    }
    AddLoaderDefaultFolders(folders);
    return folders;
}

// --- Environment ----------------------------------------------------------------------------

std::optional<std::string> EnvironmentValue(std::string_view Name) {
    // Lookup order: the exact name, then a case-insensitive match in the environment, then Windows
    // folder names mapped to XDG or temporary places. An empty name, or one containing '=', never
    // matches.
    if (Name.empty() || Name.find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string name(Name);
    if (const char* value = std::getenv(name.c_str()); value != nullptr) {
        return std::string(value);
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string_view::npos && EqualsIgnoreCase(text.substr(0, eq), Name)) {
            return std::string(text.substr(eq + 1));
        }
    }
    // The Windows folders a configuration may name, mapped onto this system's places.
    auto env = [](const char* Var) -> std::string {
        const char* value = std::getenv(Var);
        return value != nullptr ? value : "";
    };
    const auto home = env("HOME");
    if (EqualsIgnoreCase(Name, "APPDATA")) {
        const auto xdg = env("XDG_CONFIG_HOME");
        // With HOME unset as well, APPDATA becomes "/.config".
        return !xdg.empty() ? xdg : home + "/.config";
    }
    if (EqualsIgnoreCase(Name, "LOCALAPPDATA")) {
        const auto xdg = env("XDG_DATA_HOME");
        return !xdg.empty() ? xdg : home + "/.local/share";
    }
    if (EqualsIgnoreCase(Name, "TEMP") || EqualsIgnoreCase(Name, "TMP")) {
        const auto tmp = env("TMPDIR");
        return !tmp.empty() ? tmp : std::string("/tmp");
    }
    return std::nullopt;
}

bool SetEnvironmentValue(std::string_view Name, const std::optional<std::string>& Value) {
    const std::string name(Name);
    if (name.empty() || name.find('=') != std::string::npos) {
        return false;
    }
    // An empty optional removes the variable; otherwise setenv replaces any existing value.
    if (!Value) {
        return ::unsetenv(name.c_str()) == 0;
    }
    return ::setenv(name.c_str(), Value->c_str(), 1) == 0;
}

// --- Process and system facts ---------------------------------------------------------------

std::string ComputerName() {
    char buffer[256] = {};
    // One byte is held back so the text stays NUL-terminated even if gethostname truncates without
    // writing one.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return {};
    }
    return buffer;
}

std::uint32_t CurrentProcessId() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint64_t CurrentThreadId() noexcept {
    return static_cast<std::uint64_t>(::gettid());
}

std::string OSDescriptionText() {
    // PRETTY_NAME comes from the first os-release file that has one, with matching quotes removed.
    // E.g. PRETTY_NAME="Example OS" gives "Example OS Linux " followed by the uname release and "
    // 64-bit" on a 64-bit build.
    std::string pretty;
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                pretty = line.substr(12);
                if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') &&
                    pretty.back() == pretty.front()) {
                    pretty = pretty.substr(1, pretty.size() - 2);
                }
                break;
            }
        }
        if (!pretty.empty()) {
            break;
        }
    }
    utsname names{};
    const std::string release = ::uname(&names) == 0 ? names.release : "";
    std::string result = pretty.empty() ? std::string("Linux ") : pretty + " Linux ";
    result += release;
    result += sizeof(void*) == 8 ? " 64-bit" : " 32-bit";
    return result;
}

// --- Files ----------------------------------------------------------------------------------

std::optional<std::int64_t> FileModificationTimeNs(std::string_view Path) {
    const std::string path(Path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // Nanoseconds since the Unix epoch; a signed 64-bit count covers about 292 years on either
    // side.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

// Appends Bytes to Path, creating the last FolderLevels folders and the file when they are absent,
// with none of them followed if it is a link. E.g. "/tmp/app/logs/x.log" with FolderLevels 2 gives
// the names x.log, logs and app, with the starting folder "/tmp". Then app and logs are made (0777
// before the umask) and opened with O_NOFOLLOW, and x.log is opened 0600. A negative FolderLevels
// counts as 0.
bool AppendToFileNoFollow(std::string_view Path, std::string_view Bytes,
                          int FolderLevels) noexcept {
    // Closes a descriptor on every way out.
    class TFd {
    public:
        explicit TFd(int Fd) noexcept : FFd(Fd) {}
        TFd(const TFd&) = delete;
        TFd& operator=(const TFd&) = delete;
        ~TFd() {
            if (FFd >= 0) {
                ::close(FFd);
            }
        }
        [[nodiscard]] int Get() const noexcept { return FFd; }
        void Reset(int Fd) noexcept {
            if (FFd >= 0) {
                ::close(FFd);
            }
            FFd = Fd;
        }

    private:
        int FFd;
    };

    try {
        namespace fs = std::filesystem;
        // The file name and the folders below the starting folder, innermost first.
        std::vector<std::string> names;
        fs::path rest(Path);
        for (int level = 0; level <= std::max(FolderLevels, 0); ++level) {
            const std::string name = rest.filename().string();
            // Each component must be a real name: an empty one (as after a trailing slash), "." or
            // ".." is refused with EINVAL.
            if (name.empty() || name == "." || name == "..") {
                errno = EINVAL;
                return false;
            }
            names.push_back(name);
            rest = rest.parent_path();
        }
        // The starting folder is the caller's own (the system's temporary folder); it may be a
        // link. Only what lies below it is created and opened without following links.
        const std::string start = rest.empty() ? std::string(".") : rest.string();
        TFd folder(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Get() < 0) {
            return false;
        }
        // Walks from the outermost folder inward over the folders only; names.front() is the file,
        // opened after the loop.
        for (auto it = names.rbegin(); it + 1 != names.rend(); ++it) {
            // An existing entry is accepted here; the O_NOFOLLOW open below refuses it if it is a
            // link.
            if (::mkdirat(folder.Get(), it->c_str(), 0777) != 0 && errno != EEXIST) {
                return false;
            }
            const int inner = ::openat(folder.Get(), it->c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                return false;
            }
            // Reset closes the parent folder's descriptor, so only the innermost folder stays
            // open.
            folder.Reset(inner);
        }
        // Non-blocking, so that a planted FIFO cannot hold the caller; it is refused below.
        TFd file(::openat(
            folder.Get(), names.front().c_str(),
            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (file.Get() < 0) {
            return false;
        }
        struct stat st {};
        if (::fstat(file.Get(), &st) != 0) {
            return false;
        }
        // Anything but a regular file, such as a FIFO or a device, is refused after opening;
        // O_NOFOLLOW has already refused a link.
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        // write may take fewer bytes than offered, so the loop continues with the rest; O_APPEND
        // puts each write at the current end of the file.
        while (!Bytes.empty()) {
            const ssize_t written = ::write(file.Get(), Bytes.data(), Bytes.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            Bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

// --- Time -----------------------------------------------------------------------------------

std::int64_t LocalUtcOffsetSeconds(std::int64_t UnixSeconds) noexcept {
    // Gives the local zone's offset from UTC at that instant, so daylight saving is included, e.g.
    // 3600 for one hour east of UTC; 0 when the time cannot be converted.
    const auto t = static_cast<std::time_t>(UnixSeconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

} // namespace krx::platform
