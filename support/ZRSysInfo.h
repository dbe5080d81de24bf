#pragma once

#include "support/ZRDateTime.h"
#include "support/ZRObject.h"

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

// The Windows version name of the version numbers ("Windows 10", "Vista", "5.3" ...), then
// " Build " and the build number, then " (" ServicePack ")" when a service pack is given.
[[nodiscard]] std::string OSVersionName(int Major, int Minor, int Build,
                                        std::string_view ServicePack);

// The running OS for the log's version block.
[[nodiscard]] std::string OSDescription();

// The file version of a binary; "0.0.0.0" when it has none. Never throws.
[[nodiscard]] std::string GetFileVersion(std::string_view FileName);

// The full path under which the system's file search finds FileName; empty when not found.
// Never throws.
[[nodiscard]] std::string FindOnSearchPath(std::string_view FileName);

// Dir with a trailing separator (added when missing), then the file-name part of FileName.
[[nodiscard]] std::string ChangeFileDir(std::string_view FileName, std::string_view Dir);

// A file could not be created, opened or written.
KRX_DECLARE_EXCEPTION(EInOutError, Exception);

// Writes Count bytes at the end of the file (deleting it first when Rewrite is set), creating the
// folder chain and the file when missing. Throws EInOutError on failure.
void AppendToFile(std::string_view FileName, const void* Buffer, std::size_t Count,
                  bool Rewrite = false);
// Appends the bytes of Text, then CR LF.
void AppendLine(std::string_view FileName, std::string_view Text);

// Last-modification time of the file as a local date-time; 0 when it cannot be examined or the
// name holds wildcard characters.
[[nodiscard]] TDateTime GetFileDateTime(std::string_view FileName);

// True when the file does not exist, is empty, or holds nothing but a UTF-8 byte-order mark.
[[nodiscard]] bool IsFileEmpty(std::string_view FileName);

// Moves past a UTF-8 byte-order mark at the start of the stream: returns 3 when there is one
// (position after it), else 0 (position unchanged; 0 for a stream shorter than 3 bytes).
std::int32_t SkipUtf8Bom(std::istream& Stream);
