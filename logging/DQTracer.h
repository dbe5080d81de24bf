#pragma once

#include "logging/ZRLoger.h"
#include "support/ZRDateTime.h"

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>

// Labels of the trace format.
inline constexpr std::string_view VersionInfoLabel = "VersionInfo";
inline constexpr std::string_view TraceIDLabel = "TraceID";
inline constexpr std::string_view DataIDLabel = "DataID";
inline constexpr std::string_view LabelSeparator = ": ";

// A log writer for trace files: every new file starts with a version block describing the
// program, records are a head and an optional body, and a write that fails for good is noted in
// an error file of its own under the temporary folder.
class TDQTracer : public TZRLoger {
public:
    // Folder of the error file, a template; the file is <folder>/<class name>/Error.log.
    [[nodiscard]] static const std::string& DefaultErrorFolder();

    TDQTracer(std::string_view LogType, std::string_view ID);
    ~TDQTracer() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TDQTracer"; }

    // The OnFileCreated handler: writes the version block into a file the writer just created.
    virtual void WriteVersionInfo(TZRLoger& Sender, std::ostream& Stream);
    // The text of the version block.
    [[nodiscard]] virtual std::string GetHeader() const;

    // The one entry for records: Head, then BodyLength bytes of Body and CR LF when BodyLength
    // is above 0; flushed before the lock is released in synchronous mode. Nothing when inactive.
    void WriteRecord(std::string_view Head, std::string_view Body, std::int32_t BodyLength);

    // The OnError handler: appends one line to the error file. Never throws.
    void WriteErrorFile(TZRLoger& Sender, const std::exception& E) noexcept;
    [[nodiscard]] std::string ErrorFileName() const;

    // "[yyyy.mm.dd hh:nn:ss:zzz]"
    [[nodiscard]] static std::string FormatTime(TDateTime DateTime);
    // Name ": " Value, or for a value of several lines Name ":#" <indent length> "\" <length>
    // CR LF and the value with Indent before each line.
    [[nodiscard]] static std::string FormatNameValue(std::string_view Name, std::string_view Value,
                                                     std::string_view Indent);

    [[nodiscard]] const std::string& LogType() const noexcept { return FLogType; }
    [[nodiscard]] const std::string& ID() const noexcept { return FID; }
    [[nodiscard]] const std::string& FullName() const noexcept { return FFullName; }
    [[nodiscard]] const std::string& Version() const noexcept { return FVersion; }
    [[nodiscard]] const std::string& BuildTime() const noexcept { return FBuildTime; }

    // Template of the error file's folder; set before activation (tests point it elsewhere).
    std::string ErrorFolder = DefaultErrorFolder();

protected:
    // Fixed by the constructor.
    std::string FLogType;
    std::string FID;
    std::string FFullName;
    std::string FVersion;
    std::string FBuildTime;
};

// The tracer of the plug-in loggers: its version block also names the operating system.
class TPluginDQTracer : public TDQTracer {
public:
    TPluginDQTracer(std::string_view LogType, std::string_view ID);
    ~TPluginDQTracer() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TPluginDQTracer"; }
    [[nodiscard]] std::string GetHeader() const override;

    [[nodiscard]] const std::string& OSVersion() const noexcept { return FOSVersion; }

protected:
    std::string FOSVersion; // the system's description, read once by the constructor
};
