#include "settings/U_IniFile.h"

#include "platform/FileSync.h"
#include "platform/Platform.h"

// SimpleIni's char variant stores the UTF-8 text as it is; no converter library is needed.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool IsCommentOrBlank(std::string_view Line) {
    const auto First = Line.find_first_not_of(" \t\r");
    return First == std::string_view::npos || Line[First] == ';' || Line[First] == '#';
}

std::vector<std::string_view> SplitLines(std::string_view Text) {
    std::vector<std::string_view> Lines;
    while (!Text.empty()) {
        const auto End = Text.find('\n');
        std::string_view Line = Text.substr(0, End);
        if (!Line.empty() && Line.back() == '\r') {
            Line.remove_suffix(1);
        }
        Lines.push_back(Line);
        if (End == std::string_view::npos) {
            break;
        }
        Text.remove_prefix(End + 1);
    }
    return Lines;
}

std::string JoinLines(const std::vector<std::string_view>& Lines, std::size_t From,
                      std::size_t To) {
    std::string Result;
    for (std::size_t I = From; I < To; ++I) {
        Result.append(Lines[I]);
        Result += '\n';
    }
    return Result;
}

[[noreturn]] void Fail(const fs::path& Path, std::string_view What, const std::error_code& Ec) {
    throw EIniFileError(std::string(What) + " \"" + Path.string() + "\": " + Ec.message());
}

} // namespace

// The parser keeps comments that stand before a section or a key. Comments after the last
// entry, and a file of comments only, it would drop; those are kept here and written back in
// their place.
struct TIniFile::TImpl {
    CSimpleIniA Ini{true, false, false}; // UTF-8, one value per key, single-line values
    std::string Leading;                 // a file without any entry: all of its text
    std::string Trailing;                // comments after the last entry

    TImpl() { Ini.SetSpaces(false); }

    void Load(std::string_view Text) {
        Ini.Reset();
        Leading.clear();
        Trailing.clear();
        const auto Lines = SplitLines(Text);
        std::size_t LastEntry = Lines.size();
        for (std::size_t I = Lines.size(); I > 0; --I) {
            if (!IsCommentOrBlank(Lines[I - 1])) {
                LastEntry = I - 1;
                break;
            }
        }
        if (LastEntry == Lines.size()) {
            Leading = JoinLines(Lines, 0, Lines.size());
            return;
        }
        bool HasComment = false;
        for (std::size_t I = LastEntry + 1; I < Lines.size(); ++I) {
            HasComment = HasComment || Lines[I].find_first_not_of(" \t") != std::string_view::npos;
        }
        if (HasComment) {
            Trailing = JoinLines(Lines, LastEntry + 1, Lines.size());
        }
        const std::string Data(Text);
        if (Ini.LoadData(Data) < 0) {
            throw EIniFileError("The settings text cannot be parsed");
        }
    }

    [[nodiscard]] std::string Save() const {
        std::string Body;
        if (Ini.Save(Body) < 0) {
            throw EIniFileError("The settings text cannot be formed");
        }
        std::string Result = Leading;
        if (!Result.empty() && !Body.empty()) {
            Result += '\n';
        }
        Result += Body;
        if (!Trailing.empty()) {
            if (!Result.empty() && Result.back() != '\n') {
                Result += '\n';
            }
            Result += Trailing;
        }
        return Result;
    }
};

TIniFile::TIniFile(std::string FileName)
    : FFileName(std::move(FileName)), FImpl(std::make_unique<TImpl>()) {
    std::error_code Ec;
    const auto Status = fs::status(FFileName, Ec);
    if (Ec || !fs::exists(Status)) {
        return;
    }
    std::ifstream In(FFileName, std::ios::binary);
    std::ostringstream Text;
    if (!fs::is_regular_file(Status) || !In || !(Text << In.rdbuf())) {
        FUnreadable = true;
        return;
    }
    try {
        FImpl->Load(Text.str());
    } catch (const EIniFileError&) {
        FUnreadable = true;
    }
}

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key,
                                 std::string_view Default) const {
    const char* Value =
        FImpl->Ini.GetValue(std::string(Section).c_str(), std::string(Key).c_str(), nullptr);
    return Value != nullptr ? std::string(Value) : std::string(Default);
}

std::int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Key,
                                   std::int32_t Default) const {
    const std::string Text = ReadString(Section, Key, "");
    std::string_view Digits = Text;
    if (!Digits.empty() && Digits.front() == '+') {
        Digits.remove_prefix(1);
    }
    std::int32_t Value = 0;
    const auto [End, Ec] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value);
    if (Digits.empty() || Ec != std::errc() || End != Digits.data() + Digits.size()) {
        return Default;
    }
    return Value;
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const {
    const std::string Text = ReadString(Section, Key, "");
    return Text.empty() ? Default : Text.front() == '1';
}

void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
    // A value is one line of text: a line break inside it would start keys or sections of its
    // own when the file is read again, and a NUL would cut it short.
    std::string Line(Value);
    for (char& C : Line) {
        if (C == '\r' || C == '\n' || C == '\0') {
            C = ' ';
        }
    }
    if (FImpl->Ini.SetValue(std::string(Section).c_str(), std::string(Key).c_str(), Line.c_str()) <
        0) {
        throw EIniFileError("The settings value cannot be stored");
    }
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Key, std::int32_t Value) {
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value) {
    WriteString(Section, Key, Value ? "1" : "0");
}

std::string TIniFile::Text() const {
    return FImpl->Save();
}

void TIniFile::SetText(std::string_view Text) {
    FImpl->Load(Text);
}

void TIniFile::UpdateFile() {
    fs::path Target(FFileName);
    if (FUnreadable) {
        throw EIniFileError("The settings file \"" + Target.string() +
                            "\" could not be read and is not overwritten");
    }
    std::error_code Ec;
    // A settings file kept elsewhere behind a link stays a link; its target gets the new text.
    if (fs::is_symlink(Target, Ec)) {
        if (auto Resolved = fs::canonical(Target, Ec); !Ec) {
            Target = std::move(Resolved);
        }
    }
    const std::string Content = Text();
    const fs::path Folder = Target.parent_path();
    if (!Folder.empty()) {
        fs::create_directories(Folder, Ec);
        if (Ec) {
            Fail(Folder, "Cannot create the settings folder", Ec);
        }
    }
    fs::path Temp = Target;
    Temp += ".tmp";
    {
        std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
        if (Out) {
            Out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
            Out.close();
        }
        if (!Out) {
            const std::error_code WriteEc(errno != 0 ? errno : EIO, std::generic_category());
            fs::remove(Temp, Ec);
            Fail(Temp, "Cannot write the settings file", WriteEc);
        }
    }
    // The new file keeps the permissions the user gave the old one.
    if (const auto Old = fs::status(Target, Ec); !Ec && fs::exists(Old)) {
        fs::permissions(Temp, Old.permissions(), Ec);
    }
    if (!krx::platform::FlushToDisk(Temp.string())) {
        const std::error_code SyncEc(krx::platform::LastErrorCode(), std::generic_category());
        fs::remove(Temp, Ec);
        Fail(Temp, "Cannot write the settings file", SyncEc);
    }
    fs::rename(Temp, Target, Ec);
    if (Ec) {
        const std::error_code RenameEc = Ec;
        fs::remove(Temp, Ec);
        Fail(Target, "Cannot replace the settings file", RenameEc);
    }
    // The rename itself becomes durable with the folder's entries; the file is in place either
    // way, so a failure here is not an error of the save.
    (void)krx::platform::FlushToDisk(Folder.empty() ? std::string(".") : Folder.string());
}
