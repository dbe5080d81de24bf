#pragma once

#include "logging/ZRPluginLogerBase.h"
#include "support/ZRObject.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// The host's one log: a plug-in logger with the base's settings (section "Log", key "FileName",
// log type "KRXPluginTracer"). It adds nothing of its own.
class THostLoger : public TZRPluginLogerBase {
public:
    [[nodiscard]] const char* ClassName() const noexcept override { return "THostLoger"; }
};

// The host log: every subsystem writes through these two calls. They may be called from any
// thread at any time and never throw. Level 0 writes an error record, 4 nothing, any other
// value a message record; Category is accepted and not written.
void WriteLog(const TObject* Sender, std::string_view Text, std::uint8_t Level,
              std::string_view Category = {}, std::string_view Data = {}) noexcept;

void WriteLogException(const TObject* Sender, std::string_view Text, const std::exception& E,
                       std::string_view Category = {}) noexcept;

// Lifetime of the one process-wide host log. The program creates it first thing in main and
// destroys it last; a log call outside that span writes nothing. Creating it again replaces it.
void CreateHostLog();                          // file name from the settings file, as configured
void CreateHostLog(std::string_view FileName); // explicit file name (tests, tools); empty = off
void DestroyHostLog() noexcept;

[[nodiscard]] bool HostLogIsActive() noexcept;
// The configured name after the start-up expansion (the writer's default name when none).
[[nodiscard]] std::string HostLogFileName();
// The file written last (the configured name, or it with a "_<n>" suffix); empty before the
// first record.
[[nodiscard]] std::string HostLogCurrentFileName();

// The live host log object, or null outside CreateHostLog .. DestroyHostLog. For tests and tools
// that adjust it (thread ID, pauses) right after creating it, before other threads log.
[[nodiscard]] THostLoger* HostLog() noexcept;
