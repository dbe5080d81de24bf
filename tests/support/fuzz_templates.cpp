// libFuzzer target: path templates and the text routines that read them come from the settings
// file, so no input may crash them or make them loop.

#include "support/ZRLibUtils.h"
#include "support/ZRSysTools.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    const std::string expanded = ExpandTemplate(text);
    // Text without a "%" has nothing to expand.
    if (text.find('%') == std::string_view::npos && expanded != text) {
        __builtin_trap();
    }
    (void)ExpandEnvVars(text);
    (void)FormatDateTime(text, 45000.25);
    (void)IndentLines(text, " ", "\r\n");
    std::int64_t start = 1;
    std::int64_t end = 0;
    while (start > 0) {
        const auto previous = start;
        (void)ExtractBetween(text, "%", "%", start, end);
        if (end <= 0) {
            break;
        }
        start = end + 2;
        if (start <= previous) {
            __builtin_trap(); // the scan must move forward
        }
    }
    std::string rest(text);
    while (!rest.empty()) {
        (void)SplitFirst(rest, "|");
    }
    return 0;
}
