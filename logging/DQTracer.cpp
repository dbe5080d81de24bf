#include "logging/DQTracer.h"

#include "platform/Platform.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr char PathDelim = static_cast<char>(std::filesystem::path::preferred_separator);
constexpr std::string_view CRLF = "\r\n";

// One line of the version block: the label padded to 16 characters, the value, CR LF.
std::string HeaderLine(std::string_view Label, std::string_view Value) {
    std::string Line(Label);
    Line.resize(16, ' ');
    Line.append(Value);
    Line.append(CRLF);
    return Line;
}

} // namespace

const std::string& TDQTracer::DefaultErrorFolder() {
    static const std::string Folder = std::string("%Temp%") + PathDelim + "KRX";
    return Folder;
}

TDQTracer::TDQTracer(std::string_view LogType, std::string_view ID) : FLogType(LogType), FID(ID) {
    OnFileCreated = [this](TZRLoger& Sender, std::ostream& Stream) {
        WriteVersionInfo(Sender, Stream);
    };
    FFullName = FullLibName();
    FVersion = GetFileVersion(FFullName);
    FBuildTime = FormatDateTime("yyyy.mm.dd hh:nn:ss", GetFileDateTime(FFullName));
    OnError = [this](TZRLoger& Sender, const std::exception& E) { WriteErrorFile(Sender, E); };
}

// Stops the writer before the fields its handlers read go away.
TDQTracer::~TDQTracer() {
    Shutdown();
}

std::string TDQTracer::GetHeader() const {
    std::string Text = FLogType + ":" + std::string(CRLF);
    Text += HeaderLine("  LogType:", FLogType);
    Text += HeaderLine("  Full name:", FFullName);
    Text += HeaderLine("  Version:", FVersion);
    Text += HeaderLine("  Build time:", FBuildTime);
    Text += HeaderLine("  ID:", FID);
    return Text;
}

void TDQTracer::WriteVersionInfo(TZRLoger& /*Sender*/, std::ostream& Stream) {
    // The program's text is UTF-8 already, so the header goes out unchanged with or without BOM.
    const std::string Header = GetHeader();
    std::string Block = FormatTime(Now());
    Block += VersionInfoLabel;
    Block += '\\';
    Block += std::to_string(Header.size());
    Block += CRLF;
    Block += Header;
    Stream.write(Block.data(), static_cast<std::streamsize>(Block.size()));
}

void TDQTracer::WriteRecord(std::string_view Head, std::string_view Body, std::int32_t BodyLength) {
    if (!Active()) {
        return;
    }
    TZRLockGuard Guard(*this);
    // A write that failed for good while this thread waited for the lock has switched the
    // tracer off: this record must not start the failing attempts (and the error line) again.
    if (!Active()) {
        return;
    }
    if (!Head.empty()) {
        Write(Head);
    }
    if (BodyLength > 0) {
        // Never past the body's end, whatever length the caller claims.
        const auto Length = std::min(static_cast<std::size_t>(BodyLength), Body.size());
        Write(Body.substr(0, Length));
        Write(CRLF);
    }
    if (Synchronous()) {
        Writer().Flush();
    }
}

std::string TDQTracer::ErrorFileName() const {
    return ExpandTemplate(ErrorFolder + PathDelim + ClassName() + PathDelim + "Error.log");
}

void TDQTracer::WriteErrorFile(TZRLoger& /*Sender*/, const std::exception& E) noexcept {
    try {
        const std::string Path = ErrorFileName();
        // The temporary folder is shared with other users: the two folders of ours below it
        // and the error file itself are created and opened without following links, so a link
        // planted there (also one planted between a check and the write) leads nowhere.
        constexpr int OwnFolders = 2;
        // The folder that holds ours (the temporary folder) is created the ordinary way.
        std::filesystem::path Start(Path);
        for (int Level = 0; Level <= OwnFolders; ++Level) {
            Start = Start.parent_path();
        }
        if (!Start.empty()) {
            std::error_code Error;
            std::filesystem::create_directories(Start, Error);
            if (Error && !std::filesystem::is_directory(Start)) {
                return;
            }
        }
        const std::string Line = FormatTime(Now()) + "->Error write to file \"" +
                                 CurrentFileName() + "\" : " + E.what() + std::string(CRLF);
        (void)krx::platform::AppendToFileNoFollow(Path, Line, OwnFolders);
    } catch (...) {
    }
}

std::string TDQTracer::FormatTime(TDateTime DateTime) {
    return FormatDateTime("[yyyy.mm.dd hh:nn:ss:zzz]", DateTime);
}

std::string TDQTracer::FormatNameValue(std::string_view Name, std::string_view Value,
                                       std::string_view Indent) {
    std::string Result(Name);
    if (Value.find(CRLF) == std::string_view::npos) {
        Result += LabelSeparator;
        Result += Value;
        return Result;
    }
    const std::string Indented = IndentLines(Value, Indent, CRLF);
    Result += ":#";
    Result += std::to_string(Indent.size());
    Result += '\\';
    Result += std::to_string(Indented.size());
    Result += CRLF;
    Result += Indented;
    return Result;
}

// --- TPluginDQTracer ------------------------------------------------------------------------

TPluginDQTracer::TPluginDQTracer(std::string_view LogType, std::string_view ID)
    : TDQTracer(LogType, ID), FOSVersion(OSDescription()) {}

TPluginDQTracer::~TPluginDQTracer() {
    Shutdown();
}

std::string TPluginDQTracer::GetHeader() const {
    return TDQTracer::GetHeader() + HeaderLine("  OS Version:", FOSVersion);
}
