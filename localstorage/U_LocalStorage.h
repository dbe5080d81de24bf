#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Publishes the host's port to web pages by writing the key "KRXPluginHost_Port" straight into
// the browser's per-origin local-storage SQLite files, one file per scheme, host and port.
// Everything here runs on the main thread during a server start, one publication at a time.

// The SQLite busy wait for one statement: the browser may hold a file locked, and the server
// start must not stall on it.
inline constexpr int DefaultSQLiteBusyTimeoutMs = 300;

// Busy wait used from the next opened file on; a value below zero restores the default.
void SetSQLiteBusyTimeout(int Milliseconds) noexcept;
[[nodiscard]] int SQLiteBusyTimeout() noexcept;

// Replaces the browser's folder (tests, tools); an empty text restores the browser's own.
void SetLocalStorageFolder(std::string_view Folder);

// The browser's local-storage folder with a trailing separator.
[[nodiscard]] std::string LocalStorageFolder();

// Whether that folder exists; logs "LocalStorage folder not found!" when it does not and
// LogIfMissing is set.
bool LocalStorageExists(bool LogIfMissing) noexcept;

// Writes Port into the file of every entry built from Domains (the "Domains" setting's text).
// No failure reaches the caller: a file that cannot be written is logged and skipped.
void PublishPort(std::string_view Domains, std::int32_t Port) noexcept;

// The entries ("scheme://host:port") for a domain text, with the warnings for paths and missing
// ports logged on the way.
[[nodiscard]] std::vector<std::string> BuildEntryList(std::string_view Domains);

// The database file name of an entry, without the folder: "http://example.com:0" gives
// "http_example.com_0.localstorage". It never holds a path separator.
[[nodiscard]] std::string LocalStorageFileName(std::string_view Entry);

// The port's decimal text as UTF-16LE bytes, written as upper-case hexadecimal digits.
[[nodiscard]] std::string PortToHex(std::int32_t Port);

// Inner steps of PublishPort, open for tests. InitSQLite and DoneSQLite bracket a publication;
// OpenStorage opens (or creates) one file and tells whether it is open; WritePort writes one
// entry's file inside that bracket.
void InitSQLite() noexcept;
void DoneSQLite() noexcept;
bool OpenStorage(const std::string& FileName) noexcept;
void WritePort(std::string_view Entry, std::int32_t Port) noexcept;
