/*
 * Maps the host's settings onto the INI file. THostSettings owns the TIniFile, whose constructor
 * reads the file. LoadSettings copies the values into memory, and DiffersFromFile compares them
 * with what a fresh load would give. SaveSettings writes the chosen parts into the in-memory file
 * and then to disk. Each port section and the domains section goes through the ReadFrom, WriteTo
 * and DiffersFromFile of its TBasicSettings object, with the section name passed in.
 */
#include "settings/U_Settings.h"

#include "logging/U_LogFile.h"
#include "logging/ZRPluginLogerBase.h"

namespace {

// The "Server" section holds both the general values and the Domains key that FServer reads.
constexpr std::string_view kServer = "Server";
constexpr std::string_view kServerHttp = "Server_HTTP";
constexpr std::string_view kServerHttps = "Server_HTTPS";
constexpr std::string_view kLog = "Log";
constexpr std::string_view kDevMode = "DevMode";
constexpr std::string_view kIdleTime = "IdleTime";
constexpr std::string_view kFileName = "FileName";
constexpr std::string_view kProxyMonitor = "ProxyMonitor";
constexpr std::string_view kPort = "Port";
constexpr std::string_view kDomains = "Domains";

} // namespace

// --- TDaemonSettings ------------------------------------------------------------------------

void TDaemonSettings::SetDefault(std::int32_t Value) noexcept {
    // The stored default is also what ReadFrom and DiffersFromFile use when the key is missing.
    FDefaultPort = Value;
    SetPort(Value);
}

void TDaemonSettings::ReadFrom(const TIniFile& Ini, std::string_view Section) {
    // ReadInteger falls back to the default for a missing, empty or non-numeric value. For
    // example, "Port=abc" under Server_HTTP loads 11754.
    SetPort(Ini.ReadInteger(Section, kPort, FDefaultPort));
}

void TDaemonSettings::WriteTo(TIniFile& Ini, std::string_view Section) const {
    Ini.WriteInteger(Section, kPort, Port());
}

std::string TDaemonSettings::AsText() const {
    return "Port: " + std::to_string(Port());
}

bool TDaemonSettings::DiffersFromFile(const TIniFile& Ini, std::string_view Section) const {
    // Compares with what ReadFrom would load, so a missing key and a port equal to the default
    // count as no difference.
    return Port() != Ini.ReadInteger(Section, kPort, FDefaultPort);
}

// --- TCommonSettings ------------------------------------------------------------------------

void TCommonSettings::ReadFrom(const TIniFile& Ini, std::string_view Section) {
    // SetDomains replaces the list and rebuilds its host names only when the text differs from the
    // current delimited text.
    SetDomains(Ini.ReadString(Section, kDomains, FDefaultDomains));
}

void TCommonSettings::WriteTo(TIniFile& Ini, std::string_view Section) const {
    Ini.WriteString(Section, kDomains, Domains());
}

std::string TCommonSettings::AsText() const {
    return "Domains: " + Domains();
}

bool TCommonSettings::DiffersFromFile(const TIniFile& Ini, std::string_view Section) const {
    // Compares the delimited text, so the same domains in another order count as a difference.
    return Domains() != Ini.ReadString(Section, kDomains, FDefaultDomains);
}

// --- THostSettings --------------------------------------------------------------------------

THostSettings::THostSettings() : THostSettings(TZRPluginLogerBase::GetIniFileName()) {}

// Values stay at their defaults until the caller runs LoadSettings.
THostSettings::THostSettings(std::string IniFileName) : FIni(std::move(IniFileName)) {
    SetDefaults();
}

void THostSettings::SetDefaults() {
    FDevMode = false;
    FIdleTime = DefaultIdleTime;
    FLogFileName.clear();
    FProxyMonitor = DefaultProxyMonitor;
    FServer_RPC.SetDefault(DefaultHttpPort);
    FServer_SSL.SetDefault(DefaultHttpsPort);
}

void THostSettings::LoadSettings() {
    FDevMode = FIni.ReadBool(kServer, kDevMode, false);
    FIdleTime = FIni.ReadInteger(kServer, kIdleTime, DefaultIdleTime);
    FLogFileName = FIni.ReadString(kLog, kFileName, "");
    FProxyMonitor = FIni.ReadBool(kServer, kProxyMonitor, DefaultProxyMonitor);
    FServer_RPC.ReadFrom(FIni, kServerHttp);
    FServer_SSL.ReadFrom(FIni, kServerHttps);
    // Domains sits in the same section as DevMode, IdleTime and ProxyMonitor.
    FServer.ReadFrom(FIni, kServer);
}

bool THostSettings::DiffersFromFile() const {
    return FDevMode != FIni.ReadBool(kServer, kDevMode, false) ||
           FIdleTime != FIni.ReadInteger(kServer, kIdleTime, DefaultIdleTime) ||
           FLogFileName != FIni.ReadString(kLog, kFileName, "") ||
           FProxyMonitor != FIni.ReadBool(kServer, kProxyMonitor, DefaultProxyMonitor) ||
           FServer_RPC.DiffersFromFile(FIni, kServerHttp) ||
           FServer_SSL.DiffersFromFile(FIni, kServerHttps) ||
           FServer.DiffersFromFile(FIni, kServer);
}

bool THostSettings::DiffersFromDefaults() const {
    return FIdleTime != DefaultIdleTime || !FLogFileName.empty() || !FProxyMonitor ||
           FServer_RPC.DiffersFromDefault() || FServer_SSL.DiffersFromDefault() ||
           FServer.DiffersFromDefault();
}

void THostSettings::SaveSettings(TSettingsParts Parts) {
    // When every value matches the file, nothing is written, whatever Parts selects.
    if (!DiffersFromFile()) {
        return;
    }
    const bool All = Parts.Empty();
    // A failed write must not leave the object claiming the file holds the new values: the
    // next save would then find no difference and write nothing.
    const std::string Before = FIni.Text();
    try {
        // Values outside Parts keep the file's text, so DiffersFromFile can still be true after a
        // partial save.
        if (All || Parts.Contains(spGeneral)) {
            FIni.WriteInteger(kServer, kIdleTime, FIdleTime);
            FIni.WriteString(kLog, kFileName, FLogFileName);
            FIni.WriteBool(kServer, kProxyMonitor, FProxyMonitor);
        }
        if (All || Parts.Contains(spHttpPort)) {
            FServer_RPC.WriteTo(FIni, kServerHttp);
        }
        if (All || Parts.Contains(spHttpsPort)) {
            FServer_SSL.WriteTo(FIni, kServerHttps);
        }
        if (All || Parts.Contains(spDomains)) {
            FServer.WriteTo(FIni, kServer);
        }
        FIni.UpdateFile();
    } catch (...) {
        // Only the INI text is rolled back; the values in memory keep the user's edits, so a later
        // save tries them again.
        FIni.SetText(Before);
        throw;
    }
}

std::string THostSettings::SettingsText() const {
    // Lines are joined with "\r\n"; the log file name and developer mode appear only when set.
    std::string Text = "HTTP " + FServer_RPC.AsText() + "\r\nHTTPS " + FServer_SSL.AsText() +
                       "\r\n" + FServer.AsText() + "\r\nIdle time: " + std::to_string(FIdleTime) +
                       " сек.\r\nProxy Monitor: " + (FProxyMonitor ? "True" : "False");
    if (!FLogFileName.empty()) {
        Text += "\r\nLog File Name: " + FLogFileName;
    }
    if (FDevMode) {
        Text += "\r\nDeveloper mode ON!";
    }
    return Text;
}

void THostSettings::LogSettings() const {
    // The record's data is the text built by SettingsText.
    WriteLog(this, "Current settings", 2, "PluginHost", SettingsText());
}
