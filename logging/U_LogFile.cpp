#include "logging/U_LogFile.h"

// Placeholder until the log writer lands: the log is off, so every call returns at once.
void WriteLog(const TObject*, std::string_view, std::uint8_t, std::string_view,
              std::string_view) noexcept {}

void WriteLogException(const TObject*, std::string_view, const std::exception&,
                       std::string_view) noexcept {}

void CreateHostLog() {}
void CreateHostLog(std::string_view) {}
void DestroyHostLog() noexcept {}
bool HostLogIsActive() noexcept { return false; }
std::string HostLogFileName() { return {}; }
