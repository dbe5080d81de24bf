/*
 * Expands the %...% templates used in configuration values, and supplies process and module paths,
 * INI reading and small text helpers. ExpandTemplate cuts the text into literal parts and %name%
 * or %name|format% references. Each reference goes to ExpandVariable, which answers most names of
 * VarTable itself and hands every other name to ExpandEnvVars for an environment lookup. Date
 * variables format Now() with a default or the given format, and the full-name variables can be
 * cut to their folder through ApplyDirFormat. Module paths come from krx::platform and are
 * trimmed.
 */
#include "support/ZRSysTools.h"

// SimpleIni's char variant keeps the UTF-8 text as it is; no converter library is needed.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace {

// Compares ASCII letters without regard to case; the unsigned char cast keeps bytes of 0x80 and
// above valid for std::tolower.
bool SameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(A[i])) !=
            std::tolower(static_cast<unsigned char>(B[i]))) {
            return false;
        }
    }
    return true;
}

bool IsPathSeparator(char C) {
    return C == '/' || C == '\\';
}

// File name without folder and extension.
std::string NameWithoutExtension(std::string_view Path) {
    // Examples: "/opt/app/tool.bin" gives "tool", "archive.tar.gz" gives "archive.tar", ".profile"
    // gives "".
    std::size_t start = 0;
    for (std::size_t i = 0; i < Path.size(); ++i) {
        if (IsPathSeparator(Path[i])) {
            start = i + 1;
        }
    }
    std::string_view name = Path.substr(start);
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

struct TVarInfo {
    TConfigVarParam Param;
    std::string_view Name; // the member name without "cvp"
};

// Searched linearly by FindVariable and ignoring case, so "pid" and "PID" both select cvpPID.
constexpr std::array<TVarInfo, 13> VarTable{{
    {TConfigVarParam::cvpPID, "PID"},
    {TConfigVarParam::cvpDate, "Date"},
    {TConfigVarParam::cvpTime, "Time"},
    {TConfigVarParam::cvpDateTime, "DateTime"},
    {TConfigVarParam::cvpExeName, "ExeName"},
    {TConfigVarParam::cvpMachineName, "MachineName"},
    {TConfigVarParam::cvpLibName, "LibName"},
    {TConfigVarParam::cvpFullExeName, "FullExeName"},
    {TConfigVarParam::cvpFullLibName, "FullLibName"},
    {TConfigVarParam::cvpDocuments, "Documents"},
    {TConfigVarParam::cvpLibrary, "Library"},
    {TConfigVarParam::cvpPublic, "Public"},
    {TConfigVarParam::cvpDownloads, "Downloads"},
}};

std::optional<TConfigVarParam> FindVariable(std::string_view Name) {
    for (const auto& info : VarTable) {
        if (SameText(info.Name, Name)) {
            return info.Param;
        }
    }
    return std::nullopt;
}

std::string Trim(std::string_view Text) {
    std::size_t first = 0;
    std::size_t last = Text.size();
    // Removes every byte up to and including space (control characters and blanks) from both ends;
    // bytes of 0x80 and above stay.
    while (first < last && static_cast<unsigned char>(Text[first]) <= ' ') {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(Text[last - 1]) <= ' ') {
        --last;
    }
    return std::string(Text.substr(first, last - first));
}

} // namespace

std::string ExpandTemplate(std::string_view Template) {
    std::string result;
    std::string pending; // the variable text read so far, starting with its "%"; empty outside
    bool inVariable = false;
    // Example: "log_%PID%.txt" gives "log_" + ExpandVariable("PID") + ".txt". "%%" passes an empty
    // name, which ExpandEnvVars leaves as "%%".
    for (const char c : Template) {
        if (c == '%') {
            if (!inVariable) {
                pending = "%";
                inVariable = true;
            } else {
                result += ExpandVariable(std::string_view(pending).substr(1));
                pending.clear();
                inVariable = false;
            }
        } else if (inVariable) {
            pending += c;
        } else {
            result += c;
        }
    }
    // An unclosed reference such as "%abc" is copied back unchanged, with its "%".
    result += pending;
    return result;
}

std::string ExpandVariable(std::string_view Text) {
    std::string_view name = Text;
    std::string_view format;
    // Only the first "|" splits the text, so "Date|yyyy|mm" has the format "yyyy|mm".
    if (const auto bar = Text.find('|'); bar != std::string_view::npos) {
        name = Text.substr(0, bar);
        format = Text.substr(bar + 1);
    }
    const auto param = FindVariable(name);
    // Captures format by reference; an empty format uses the variable's default pattern.
    const auto dateText = [&](std::string_view Default) {
        return FormatDateTime(format.empty() ? Default : format, Now());
    };
    if (param) {
        switch (*param) {
        case TConfigVarParam::cvpPID:
            return std::to_string(krx::platform::CurrentProcessId());
        case TConfigVarParam::cvpDate:
            return dateText("yyyymmdd");
        case TConfigVarParam::cvpTime:
            return dateText("hhnnss");
        case TConfigVarParam::cvpDateTime:
            return dateText("yyyymmdd_hhnnss");
        case TConfigVarParam::cvpExeName:
            return NameWithoutExtension(FullExeName());
        case TConfigVarParam::cvpMachineName:
            return GetMachineName();
        case TConfigVarParam::cvpLibName:
            return NameWithoutExtension(FullLibName());
        case TConfigVarParam::cvpFullExeName:
            return ApplyDirFormat(FullExeName(), format);
        case TConfigVarParam::cvpFullLibName:
            return ApplyDirFormat(FullLibName(), format);
        default:
            break; // Documents, Library, Public, Downloads: environment variables of that name
        }
    }
    // The format part is dropped here, so "HOME|x" looks up HOME only; unknown names come back as
    // "%name%".
    return ExpandEnvVars("%" + std::string(name) + "%");
}

std::string ExpandEnvVars(std::string_view Text) {
    std::string result;
    std::size_t i = 0;
    while (i < Text.size()) {
        const auto open = Text.find('%', i);
        if (open == std::string_view::npos) {
            result.append(Text.substr(i));
            break;
        }
        result.append(Text.substr(i, open - i));
        // Pairs "%" signs left to right. In "a%b%c%", b is looked up and the final "%" has no
        // partner, so "c%" is kept as text.
        const auto close = Text.find('%', open + 1);
        if (close == std::string_view::npos) {
            result.append(Text.substr(open)); // an unmatched "%" stays
            break;
        }
        const auto name = Text.substr(open + 1, close - open - 1);
        const auto value = name.empty() ? std::nullopt : krx::platform::EnvironmentValue(name);
        if (value) {
            result += *value;
        } else {
            result.append(Text.substr(open, close - open + 1)); // unknown references stay
        }
        i = close + 1;
    }
    return result;
}

std::string ApplyDirFormat(std::string_view Path, std::string_view Format) {
    // Only formats that begin with "Dir", in any case, change the path. Examples with
    // "/usr/bin/app": "Dir" gives "/usr/bin", "Dir/" gives "/usr/bin/". A path without a separator
    // gives "".
    if (Format.size() < 3 || !SameText(Format.substr(0, 3), "Dir")) {
        return std::string(Path);
    }
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < Path.size(); ++i) {
        if (IsPathSeparator(Path[i])) {
            cut = i;
        }
    }
    std::string folder =
        cut == std::string_view::npos ? std::string() : std::string(Path.substr(0, cut + 1));
    const bool keepSeparator = Format.size() > 3 && IsPathSeparator(Format[3]);
    if (keepSeparator) {
        if (!folder.empty() && !IsPathSeparator(folder.back())) {
            folder += '/';
        }
        return folder;
    }
    // The root folder keeps its only separator.
    while (folder.size() > 1 && IsPathSeparator(folder.back())) {
        folder.pop_back();
    }
    return folder;
}

std::string GetMachineName() {
    try {
        return krx::platform::ComputerName();
    } catch (...) {
        return {};
    }
}

std::string FullExeName() {
    return ModuleFileName(krx::platform::ExecutableHandle());
}

std::string FullLibName() {
    std::string path = Trim(krx::platform::OwnModulePath());
    constexpr std::string_view LongPathPrefix = "\\\\?\\";
    // Removes the long-path prefix, so "\\?\C:\x.dll" gives "C:\x.dll".
    if (path.rfind(LongPathPrefix, 0) == 0) {
        path.erase(0, LongPathPrefix.size());
    }
    return path;
}

std::string ModuleFileName(krx::platform::TModuleHandle Handle) {
    return Trim(krx::platform::ModulePath(Handle));
}

std::string ModulePathByName(std::string_view Name) {
    return Trim(krx::platform::LoadedModulePathByName(Name));
}

std::string IniReadString(std::string_view FileName, std::string_view Section, std::string_view Key,
                          std::string_view Default) noexcept {
    try {
        // The same reader, with the same options, as the settings file's own (settings/U_IniFile),
        // so that the log reads "Log"/"FileName" exactly as the settings window wrote it.
        std::error_code ec;
        const std::filesystem::path path{std::string(FileName)};
        // A missing file, a folder, a read failure or a parse error each yield Default, never an
        // exception.
        if (!std::filesystem::is_regular_file(path, ec)) {
            return std::string(Default);
        }
        std::ifstream in{path, std::ios::binary};
        std::ostringstream text;
        if (!in || !(text << in.rdbuf())) {
            return std::string(Default);
        }
        CSimpleIniA ini{true, false, false}; // UTF-8, one value per key, single-line values
        // LoadData reports errors as negative codes.
        if (ini.LoadData(text.str()) < 0) {
            return std::string(Default);
        }
        const char* value =
            ini.GetValue(std::string(Section).c_str(), std::string(Key).c_str(), nullptr);
        return value != nullptr ? std::string(value) : std::string(Default);
    } catch (...) {
        // Copying Default can itself throw (out of memory); in a noexcept function that would end
        // the process, so the second handler falls back to an empty string.
        try {
            return std::string(Default);
        } catch (...) {
            return {};
        }
    }
}

std::string IndentLines(std::string_view Text, std::string_view Prefix,
                        std::string_view Separator) {
    // Example: ("a\nb\n", "  ", "\n") gives "  a\n  b\n". Each piece keeps its separator, and a
    // trailing separator adds no extra prefix because the loop stops at the end of Text.
    if (Text.empty() || Prefix.empty() || Separator.empty()) {
        return std::string(Text);
    }
    std::string result;
    std::size_t start = 0;
    while (start < Text.size()) {
        const auto sep = Text.find(Separator, start);
        const auto end = sep == std::string_view::npos ? Text.size() : sep + Separator.size();
        result.append(Prefix);
        result.append(Text.substr(start, end - start));
        start = end;
    }
    return result;
}

std::string BoolToText(bool Value) {
    // Always upper-case.
    return Value ? "TRUE" : "FALSE";
}
