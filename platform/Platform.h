#pragma once

// The operating-system seam. Everything the program needs from the OS beyond standard C++ is
// declared here, free of OS types; one implementation folder per OS (platform/posix/ today)
// provides the definitions. Code outside platform/ includes this header, never an OS header.
// All texts are UTF-8; every function may be called from any thread unless it says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krx::platform {

// An opaque handle of a loaded module (shared library or the executable). Null = none.
using TModuleHandle = void*;

// --- Modules --------------------------------------------------------------------------------

// Loads the module from exactly this path (relative paths are relative to the working folder).
// Returns null on failure; LastLoaderError() then says why.
[[nodiscard]] TModuleHandle LoadModule(std::string_view Path) noexcept;

// Loads a module by bare file name with the system's standard search: the executable's folder
// first, then the loader's own search order.
[[nodiscard]] TModuleHandle LoadModuleByName(std::string_view Name) noexcept;

// Address of an export, or null when the module has none of that name.
[[nodiscard]] void* ModuleExport(TModuleHandle Module, std::string_view Name) noexcept;

// Drops one reference of the module; true on success.
bool FreeModule(TModuleHandle Module) noexcept;

// The text of the calling thread's last OS error: the loader's own description when that error
// came from a failed module call, else the system's message. Empty when there is no error.
[[nodiscard]] std::string LastLoaderError();

// The calling thread's last OS error code (0 when none).
[[nodiscard]] int LastErrorCode() noexcept;
void SetLastErrorCode(int Code) noexcept;
// The system's message text for an OS error code, without a trailing line break.
[[nodiscard]] std::string ErrorCodeText(int Code);

// Full path of the process's executable file; empty when the system cannot tell.
[[nodiscard]] std::string ExecutablePath();
// Full path of the module that holds this code (the executable, or the shared library the
// platform layer is linked into).
[[nodiscard]] std::string OwnModulePath();
// Full path of a loaded module; empty when the system reports no path.
[[nodiscard]] std::string ModulePath(TModuleHandle Module);
// Full path of the loaded module whose file name is Name (exact, or ignoring a version suffix
// such as libfoo.so.3 for libfoo.so); empty when no such module is loaded.
[[nodiscard]] std::string LoadedModulePathByName(std::string_view Name);
// The executable's module handle, and its load address as a number (the program's "module
// handle" in log records).
[[nodiscard]] TModuleHandle ExecutableHandle() noexcept;
[[nodiscard]] std::uintptr_t ExecutableLoadAddress() noexcept;

// Folders where a search by file name looks, in order: the executable's folder, then the
// folders of the library path variable, then the loader's default folders.
[[nodiscard]] std::vector<std::string> FileSearchFolders();

// --- Environment ----------------------------------------------------------------------------

// The value of an environment variable: an exact match first, then one ignoring letter case.
// Unset names fall back as the Windows names do on this system (APPDATA, LOCALAPPDATA, TEMP,
// TMP); nullopt for any other unset name.
[[nodiscard]] std::optional<std::string> EnvironmentValue(std::string_view Name);
// Sets (or, with nullopt, removes) an environment variable of this process; false when the name
// is not acceptable. Not safe while another thread reads the environment.
bool SetEnvironmentValue(std::string_view Name, const std::optional<std::string>& Value);

// --- Process and system facts ---------------------------------------------------------------

[[nodiscard]] std::string ComputerName();
[[nodiscard]] std::uint32_t CurrentProcessId() noexcept;
[[nodiscard]] std::uint64_t CurrentThreadId() noexcept;
// Description of the running OS for the log's version block.
[[nodiscard]] std::string OSDescriptionText();

// --- Files ----------------------------------------------------------------------------------

// Last-modification time of a file, in nanoseconds since the Unix epoch (UTC); nullopt when the
// file cannot be examined.
[[nodiscard]] std::optional<std::int64_t> FileModificationTimeNs(std::string_view Path);

// Appends Bytes to the file at Path with one write, creating the file (owner-only) when it is
// missing. The last FolderLevels folders of Path are created when missing; neither they nor the
// file are ever reached through a symbolic link, and only a regular file is written to, so a link
// or a special file planted in a shared folder cannot redirect or block the write. False on any
// failure (LastErrorCode() tells why).
bool AppendToFileNoFollow(std::string_view Path, std::string_view Bytes,
                          int FolderLevels = 0) noexcept;

// The version text embedded in a binary we built (empty when the file holds no version record).
[[nodiscard]] std::string EmbeddedFileVersion(std::string_view Path);

// --- Time -----------------------------------------------------------------------------------

// The local time zone's offset from UTC, in seconds, at the given instant (seconds since the
// Unix epoch).
[[nodiscard]] std::int64_t LocalUtcOffsetSeconds(std::int64_t UnixSeconds) noexcept;

} // namespace krx::platform
