#pragma once

#include <string>
#include <string_view>

// Runs one command of the sample plug-in and returns its reply (a JSON object as UTF-8 text).
// Every problem with the command becomes {"ok":false,"error":...}; only a lack of memory
// throws. Sets Ok to whether the reply reports success.
[[nodiscard]] std::string RunSampleCommand(std::string_view Command, bool& Ok);
