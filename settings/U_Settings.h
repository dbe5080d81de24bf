#pragma once

#include "settings/U_DomainList.h"
#include "settings/U_IniFile.h"
#include "support/ZRObject.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// One section of the settings: its values, how they are read from and written to the settings
// file, and how they compare with the file and with their defaults.
class TBasicSettings : public TObject {
public:
    [[nodiscard]] const char* ClassName() const noexcept override { return "TBasicSettings"; }

    virtual void ReadFrom(const TIniFile& Ini, std::string_view Section) = 0;
    virtual void WriteTo(TIniFile& Ini, std::string_view Section) const = 0;
    [[nodiscard]] virtual std::string AsText() const = 0;
    [[nodiscard]] virtual bool DiffersFromFile(const TIniFile& Ini,
                                               std::string_view Section) const = 0;
    [[nodiscard]] virtual bool DiffersFromDefault() const = 0;
};

// The port of one server (HTTP or HTTPS).
class TDaemonSettings : public TBasicSettings {
public:
    [[nodiscard]] const char* ClassName() const noexcept override { return "TDaemonSettings"; }

    [[nodiscard]] std::int32_t Port() const noexcept { return FPort.load(); }
    void SetPort(std::int32_t Value) noexcept { FPort.store(Value); }
    [[nodiscard]] std::int32_t DefaultPort() const noexcept { return FDefaultPort; }
    // Sets both the port and its default.
    void SetDefault(std::int32_t Value) noexcept;
    [[nodiscard]] bool DiffersFromDefaultPort(std::int32_t Value) const noexcept {
        return Value != FDefaultPort;
    }

    void ReadFrom(const TIniFile& Ini, std::string_view Section) override;
    void WriteTo(TIniFile& Ini, std::string_view Section) const override;
    [[nodiscard]] std::string AsText() const override;
    [[nodiscard]] bool DiffersFromFile(const TIniFile& Ini,
                                       std::string_view Section) const override;
    [[nodiscard]] bool DiffersFromDefault() const override { return Port() != FDefaultPort; }

private:
    std::atomic<std::int32_t> FPort{0}; // main thread writes; listener threads read at set-up
    std::int32_t FDefaultPort = 0;      // main thread only
};

// The trusted domains; Domains is the text form of DomainList.
class TCommonSettings : public TBasicSettings {
public:
    [[nodiscard]] const char* ClassName() const noexcept override { return "TCommonSettings"; }

    // Safe on any thread: the list guards itself.
    [[nodiscard]] TDomainListPlus& DomainList() noexcept { return FDomainList; }
    [[nodiscard]] const TDomainListPlus& DomainList() const noexcept { return FDomainList; }
    [[nodiscard]] std::string Domains() const { return FDomainList.DelimitedText(); }
    // Replaces the list (and its host names) unless Text equals the current text.
    void SetDomains(std::string_view Text) { FDomainList.SetDomains(Text); }
    [[nodiscard]] const std::string& DefaultDomains() const noexcept { return FDefaultDomains; }

    void ReadFrom(const TIniFile& Ini, std::string_view Section) override;
    void WriteTo(TIniFile& Ini, std::string_view Section) const override;
    [[nodiscard]] std::string AsText() const override;
    [[nodiscard]] bool DiffersFromFile(const TIniFile& Ini,
                                       std::string_view Section) const override;
    [[nodiscard]] bool DiffersFromDefault() const override { return Domains() != FDefaultDomains; }

private:
    TDomainListPlus FDomainList;
    const std::string FDefaultDomains; // empty; nothing sets it
};

// What SaveSettings writes; the empty set means everything.
enum TSettingsPart : std::uint8_t {
    spDomains = 1,
    spHttpPort = 2,
    spHttpsPort = 4,
    spGeneral = 8,
};

class TSettingsParts {
public:
    constexpr TSettingsParts() noexcept = default;
    // Implicit: one part is a set of one (SaveSettings(spDomains)).
    constexpr TSettingsParts(TSettingsPart Part) noexcept : FBits(Part) {}
    [[nodiscard]] constexpr bool Empty() const noexcept { return FBits == 0; }
    [[nodiscard]] constexpr bool Contains(TSettingsPart Part) const noexcept {
        return (FBits & Part) != 0;
    }
    [[nodiscard]] constexpr std::uint8_t Bits() const noexcept { return FBits; }
    constexpr TSettingsParts operator|(TSettingsParts Other) const noexcept {
        TSettingsParts Result;
        Result.FBits = static_cast<std::uint8_t>(FBits | Other.FBits);
        return Result;
    }

private:
    std::uint8_t FBits = 0;
};

constexpr TSettingsParts operator|(TSettingsPart A, TSettingsPart B) noexcept {
    return TSettingsParts(A) | TSettingsParts(B);
}

// The host's configuration and its settings file. Created, loaded, edited and saved on the main
// thread; listener threads read the ports and connection threads use the domain list.
class THostSettings : public TObject {
public:
    static constexpr std::int32_t DefaultIdleTime = 300; // seconds
    static constexpr std::int32_t DefaultHttpPort = 11754;
    static constexpr std::int32_t DefaultHttpsPort = 11755;
    static constexpr bool DefaultProxyMonitor = true;

    // The settings file of the program (beside the executable, else in the per-user folder).
    THostSettings();
    // An explicit settings file (tools and tests).
    explicit THostSettings(std::string IniFileName);
    ~THostSettings() override = default;
    THostSettings(const THostSettings&) = delete;
    THostSettings& operator=(const THostSettings&) = delete;

    [[nodiscard]] const char* ClassName() const noexcept override { return "THostSettings"; }

    [[nodiscard]] const std::string& IniFileName() const noexcept { return FIni.FileName(); }

    void LoadSettings();
    // Writes the selected values, and then the file, when any value differs from the file.
    // Raises EIniFileError when the file cannot be written; the values in memory stay.
    void SaveSettings(TSettingsParts Parts = {});
    void LogSettings() const;
    [[nodiscard]] bool DiffersFromFile() const;
    // Any value other than DevMode differs from its default.
    [[nodiscard]] bool DiffersFromDefaults() const;
    // Defaults in memory (the domain list is kept); the file is not touched.
    void SetDefaults();

    // The data of the "Current settings" log record.
    [[nodiscard]] std::string SettingsText() const;

    [[nodiscard]] bool DevMode() const noexcept { return FDevMode; }
    [[nodiscard]] std::int32_t IdleTime() const noexcept { return FIdleTime; }
    void SetIdleTime(std::int32_t Value) noexcept { FIdleTime = Value; }
    [[nodiscard]] const std::string& LogFileName() const noexcept { return FLogFileName; }
    void SetLogFileName(std::string Value) { FLogFileName = std::move(Value); }
    [[nodiscard]] bool ProxyMonitor() const noexcept { return FProxyMonitor; }
    void SetProxyMonitor(bool Value) noexcept { FProxyMonitor = Value; }

    [[nodiscard]] TDaemonSettings& Server_RPC() noexcept { return FServer_RPC; }
    [[nodiscard]] const TDaemonSettings& Server_RPC() const noexcept { return FServer_RPC; }
    [[nodiscard]] TDaemonSettings& Server_SSL() noexcept { return FServer_SSL; }
    [[nodiscard]] const TDaemonSettings& Server_SSL() const noexcept { return FServer_SSL; }
    [[nodiscard]] TCommonSettings& Server() noexcept { return FServer; }
    [[nodiscard]] const TCommonSettings& Server() const noexcept { return FServer; }

private:
    // Declared first so that it is freed last, after the sections.
    TIniFile FIni;
    // Main thread only.
    bool FDevMode = false;
    std::int32_t FIdleTime = DefaultIdleTime;
    std::string FLogFileName;
    bool FProxyMonitor = DefaultProxyMonitor;
    TCommonSettings FServer;
    TDaemonSettings FServer_SSL;
    TDaemonSettings FServer_RPC;
};
