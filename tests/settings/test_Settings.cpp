/*
 * Tests THostSettings against real ini files: reading typed values with fallbacks to defaults,
 * reporting whether values differ from the defaults or from the file, saving chosen parts while
 * keeping content the settings do not own, failure handling, choosing which file to use, the
 * summary text and host log records. SettingsFileTest gives each test its own temporary folder and
 * a path for the ini file inside it. A test builds THostSettings on a path, calls LoadSettings,
 * reads or sets values, and calls SaveSettings. It then checks the file through TIniFile via
 * FileValue, or through a second THostSettings. Two parameterised suites take their cases from the
 * ReadCase and PartCase tables.
 */
#include "settings/U_Settings.h"

#include "logging/U_LogFile.h"
#include "logging/ZRPluginLogerBase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class SettingsFileTest : public ::testing::Test {
protected:
    // A number from std::random_device names the folder so that tests run side by side do not
    // share one; only the folder is created here, never the ini file itself.
    void SetUp() override {
        std::random_device Random;
        Dir = fs::temp_directory_path() / ("krx-settings-" + std::to_string(Random()));
        fs::create_directories(Dir);
        Ini = (Dir / "KRXPluginHost.ini").string();
    }
    void TearDown() override {
        std::error_code Ec;
        // Owner rights are added back before removal so a folder whose permissions were narrowed
        // can still be deleted; the error_code overloads keep teardown from throwing.
        fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, Ec);
        fs::remove_all(Dir, Ec);
    }

    // Parent folders are created first, and binary mode writes "\n" unchanged, so each test
    // controls the exact bytes and line endings of its file.
    static void WriteText(const fs::path& Path, const std::string& Text) {
        fs::create_directories(Path.parent_path());
        std::ofstream(Path, std::ios::binary) << Text;
    }
    static std::string ReadText(const fs::path& Path) {
        std::ifstream In(Path, std::ios::binary);
        std::ostringstream Text;
        Text << In.rdbuf();
        return Text.str();
    }
    // The value of Key in Section as the file holds it; nullopt when the key is missing.
    static std::optional<std::string> FileValue(const fs::path& Path, std::string_view Section,
                                                std::string_view Key) {
        // Reads with TIniFile so expectations reflect how the ini format is parsed, not the raw
        // text layout.
        const TIniFile File(Path.string());
        // The sentinel starts with a control character so a key stored with an empty value ("")
        // can be told apart from a key that is absent.
        const std::string Missing = "\x01missing";
        std::string Value = File.ReadString(Section, Key, Missing);
        return Value == Missing ? std::nullopt : std::optional<std::string>(Value);
    }

    // Dir is removed in TearDown; Ini is a path inside it that most tests use as the settings
    // file.
    fs::path Dir;
    std::string Ini;
};

// --- Reading --------------------------------------------------------------------------------

struct ReadCase {
    // Field defaults equal the settings' own defaults (idle 300, ports 11754 and 11755, proxy
    // monitor on), so each case names only the fields it expects to differ; designated
    // initialisers must keep this declaration order.
    const char* Name;
    std::string File;
    bool DevMode = false;
    std::int32_t IdleTime = 300;
    std::string LogFileName = {};
    bool ProxyMonitor = true;
    std::int32_t HttpPort = 11754;
    std::int32_t HttpsPort = 11755;
    std::string Domains = {};
    bool DiffersFromFile = false;
};

// Found by gtest through argument lookup; it prints just the case name in failure messages instead
// of a byte dump of the struct.
void PrintTo(const ReadCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class SettingsReadTest : public SettingsFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, LoadsValuesOrDefaults) {
    const ReadCase& C = GetParam();
    // An empty File text means no file is written at all, which covers loading from a missing
    // file.
    if (!C.File.empty()) {
        WriteText(Ini, C.File);
    }
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    EXPECT_EQ(Settings.DevMode(), C.DevMode);
    EXPECT_EQ(Settings.IdleTime(), C.IdleTime);
    EXPECT_EQ(Settings.LogFileName(), C.LogFileName);
    EXPECT_EQ(Settings.ProxyMonitor(), C.ProxyMonitor);
    EXPECT_EQ(Settings.Server_RPC().Port(), C.HttpPort);
    EXPECT_EQ(Settings.Server_SSL().Port(), C.HttpsPort);
    EXPECT_EQ(Settings.Server().Domains(), C.Domains);
    // Stays false whenever the loaded values, written back, would give the same text as the file
    // held.
    EXPECT_EQ(Settings.DiffersFromFile(), C.DiffersFromFile);
}

// Only the first character of a boolean decides: "1abc" is true, "yes" is false, and an empty
// value keeps the default. Surrounding blanks and a leading "+" are accepted in integers. Trailing
// letters ("12s"), a value beyond the int32 range and hex ("0x2000") fall back to the defaults. A
// port of -5 is kept unchecked. Section and key names match regardless of letter case. Test names
// come from each case's Name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadTest,
    ::testing::Values(
        ReadCase{.Name = "NoFile", .File = ""},
        ReadCase{.Name = "DevModeOnly", .File = "[Server]\nDevMode=1\n", .DevMode = true},
        ReadCase{.Name = "DevModeYesIsFalse", .File = "[Server]\nDevMode=yes\n"},
        ReadCase{.Name = "BooleanFirstCharacterDecides",
                 .File = "[Server]\nDevMode=1abc\nProxyMonitor=0\n",
                 .DevMode = true,
                 .ProxyMonitor = false},
        ReadCase{.Name = "ProxyMonitorYesIsFalse",
                 .File = "[Server]\nProxyMonitor=yes\n",
                 .ProxyMonitor = false},
        ReadCase{.Name = "ProxyMonitorEmptyIsDefault", .File = "[Server]\nProxyMonitor=\n"},
        ReadCase{.Name = "PortNotANumber", .File = "[Server_HTTP]\nPort=abc\n"},
        ReadCase{.Name = "PortsWithBlanksAndSign",
                 .File = "[Server_HTTP]\nPort = 8080 \n[Server_HTTPS]\nPort=+8443\n",
                 .HttpPort = 8080,
                 .HttpsPort = 8443},
        ReadCase{.Name = "IntegersThatDoNotParse",
                 .File = "[Server]\nIdleTime=12s\n[Server_HTTP]\nPort=99999999999\n"
                         "[Server_HTTPS]\nPort=0x2000\n"},
        ReadCase{
            .Name = "PortsAreNotChecked", .File = "[Server_HTTPS]\nPort=-5\n", .HttpsPort = -5},
        ReadCase{.Name = "AllValues",
                 .File = "[Server]\nIdleTime=60\nProxyMonitor=0\nDomains=a.example;b.example:8443\n"
                         "[Log]\nFileName=%Temp%/KRX/host.log\n"
                         "[Server_HTTP]\nPort=2000\n[Server_HTTPS]\nPort=2001\n",
                 .IdleTime = 60,
                 .LogFileName = "%Temp%/KRX/host.log",
                 .ProxyMonitor = false,
                 .HttpPort = 2000,
                 .HttpsPort = 2001,
                 .Domains = "a.example;b.example:8443"},
        ReadCase{.Name = "SectionAndKeyLetterCaseIgnored",
                 .File = "[server]\nidletime=5\n",
                 .IdleTime = 5},
        // The list drops its blank item, so its text no longer equals the file's.
        ReadCase{.Name = "DomainTextIsNormalisedByTheList",
                 .File = "[Server]\nDomains=example.com; example.org:8443;;example.net\n",
                 .Domains = "example.com;example.org:8443;example.net",
                 .DiffersFromFile = true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// DevMode is left out of the defaults comparison, so a file holding only DevMode=1 counts as
// unchanged.
TEST_F(SettingsFileTest, DevModeAloneIsNoChangeFromDefaults) {
    WriteText(Ini, "[Server]\nDevMode=1\n");
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    EXPECT_FALSE(Settings.DiffersFromDefaults());
}

TEST_F(SettingsFileTest, EveryOtherValueCountsAsChangeFromDefaults) {
    // Each lambda changes exactly one value, so together they check that every owned value except
    // DevMode takes part in both comparisons; the name is streamed into failures to tell which one
    // broke.
    const std::vector<std::pair<const char*, std::function<void(THostSettings&)>>> Changes = {
        {"IdleTime", [](THostSettings& S) { S.SetIdleTime(301); }},
        {"LogFileName", [](THostSettings& S) { S.SetLogFileName("x.log"); }},
        {"ProxyMonitor", [](THostSettings& S) { S.SetProxyMonitor(false); }},
        {"HttpPort", [](THostSettings& S) { S.Server_RPC().SetPort(2000); }},
        {"HttpsPort", [](THostSettings& S) { S.Server_SSL().SetPort(2000); }},
        {"Domains", [](THostSettings& S) { S.Server().SetDomains("a.example"); }},
    };
    for (const auto& [Name, Change] : Changes) {
        // A fresh object per change keeps earlier changes from carrying over; without a loaded
        // file, the file side compares as defaults, so one change makes both checks true.
        THostSettings Settings(Ini);
        EXPECT_FALSE(Settings.DiffersFromDefaults()) << Name;
        Change(Settings);
        EXPECT_TRUE(Settings.DiffersFromDefaults()) << Name;
        EXPECT_TRUE(Settings.DiffersFromFile()) << Name;
    }
}

// --- Saving ---------------------------------------------------------------------------------

TEST_F(SettingsFileTest, NothingToWriteCreatesNoFile) {
    const fs::path Nested = Dir / "user" / "KRX" / "KRXPluginHost.ini";
    THostSettings Settings(Nested.string());
    Settings.LoadSettings();
    Settings.SaveSettings();
    // When nothing differs, SaveSettings touches nothing on disk, not even the parent folders on
    // the path.
    EXPECT_FALSE(fs::exists(Nested.parent_path()));
}

TEST_F(SettingsFileTest, FirstSaveCreatesFolderAndReadsBack) {
    const fs::path Nested = Dir / "user" / "KRX" / "KRXPluginHost.ini";
    {
        // Nested folders do not exist yet, so the save must create them; the block destroys the
        // object before the file is inspected.
        THostSettings Settings(Nested.string());
        Settings.SetIdleTime(60);
        Settings.Server_SSL().SetPort(12000);
        Settings.Server().SetDomains("a.example;\"odd name\"");
        Settings.SaveSettings();
    }
    EXPECT_EQ(FileValue(Nested, "Server", "IdleTime"), "60");
    // Unchanged values are still written with their defaults ("1" and an empty file name), while
    // DevMode is never written.
    EXPECT_EQ(FileValue(Nested, "Server", "ProxyMonitor"), "1");
    EXPECT_EQ(FileValue(Nested, "Log", "FileName"), "");
    EXPECT_EQ(FileValue(Nested, "Server", "DevMode"), std::nullopt);
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(Nested.parent_path()), {}), 1);

    // A second object loads what was saved: the domain text with embedded quotes comes back byte
    // for byte, and no difference from the file remains.
    THostSettings Again(Nested.string());
    Again.LoadSettings();
    EXPECT_EQ(Again.IdleTime(), 60);
    EXPECT_EQ(Again.Server_SSL().Port(), 12000);
    EXPECT_EQ(Again.Server().Domains(), "a.example;\"odd name\"");
    EXPECT_FALSE(Again.DiffersFromFile());
}

// Parts is passed to SaveSettings; the four flags say whether the General keys (IdleTime,
// FileName, ProxyMonitor), the HTTP port, the HTTPS port and Domains should appear.
struct PartCase {
    const char* Name;
    TSettingsParts Parts;
    bool General;
    bool Http;
    bool Https;
    bool Domains;
};

void PrintTo(const PartCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class SettingsPartsTest : public SettingsFileTest,
                          public ::testing::WithParamInterface<PartCase> {};

// Every value changed, one selection saved: exactly the selected keys reach the file.
TEST_P(SettingsPartsTest, WritesSelectedKeysOnly) {
    const PartCase& C = GetParam();
    THostSettings Settings(Ini);
    // Every value gets a non-default setting, so any key found in the file can only have come from
    // the selection.
    Settings.SetIdleTime(61);
    Settings.SetLogFileName("host.log");
    Settings.SetProxyMonitor(false);
    Settings.Server_RPC().SetPort(3000);
    Settings.Server_SSL().SetPort(3001);
    Settings.Server().SetDomains("a.example");
    Settings.SaveSettings(C.Parts);

    // True only when the key exists with exactly this value; an absent key yields nullopt and so
    // false.
    const auto Has = [this](const char* Section, const char* Key, const char* Value) {
        return FileValue(Ini, Section, Key) == std::optional<std::string>(Value);
    };
    EXPECT_EQ(Has("Server", "IdleTime", "61"), C.General);
    EXPECT_EQ(Has("Log", "FileName", "host.log"), C.General);
    EXPECT_EQ(Has("Server", "ProxyMonitor", "0"), C.General);
    EXPECT_EQ(Has("Server_HTTP", "Port", "3000"), C.Http);
    EXPECT_EQ(Has("Server_HTTPS", "Port", "3001"), C.Https);
    EXPECT_EQ(Has("Server", "Domains", "a.example"), C.Domains);
    // DevMode is written by no selection.
    EXPECT_EQ(FileValue(Ini, "Server", "DevMode"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPartsTest,
    ::testing::Values(PartCase{"EmptySetMeansAll", {}, true, true, true, true},
                      PartCase{"General", spGeneral, true, false, false, false},
                      PartCase{"HttpPort", spHttpPort, false, true, false, false},
                      PartCase{"HttpsPort", spHttpsPort, false, false, true, false},
                      PartCase{"Domains", spDomains, false, false, false, true},
                      PartCase{"DomainsAndGeneral", spDomains | spGeneral, true, false, false,
                               true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Domains in the selection is written even though it holds its default, empty, value, while the
// changed IdleTime stays only in memory and so still counts as a difference from the file.
TEST_F(SettingsFileTest, DomainsAloneAreSavedAfterAnotherChange) {
    WriteText(Ini, "[Server]\nIdleTime=100\n");
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    Settings.SetIdleTime(200); // the only difference, but not a part of the selection
    Settings.SaveSettings(spDomains);
    EXPECT_EQ(FileValue(Ini, "Server", "Domains"), "");
    EXPECT_EQ(FileValue(Ini, "Server", "IdleTime"), "100");
    EXPECT_EQ(Settings.IdleTime(), 200);
    EXPECT_TRUE(Settings.DiffersFromFile());
}

TEST_F(SettingsFileTest, DefaultsSavedOverAUsersFileKeepWhatTheProgramDoesNotOwn) {
    // The file mixes owned keys with a foreign key, comments, a user section and a value in which
    // ";" after the text is part of the value.
    WriteText(Ini, "; written by hand\n"
                   "[Server]\n"
                   "; keep developer mode on\n"
                   "DevMode=1\n"
                   "IdleTime=100\n"
                   "ProxyMonitor=0\n"
                   "Domains=a.example;b.example\n"
                   "Note=not ours\n"
                   "[Log]\n"
                   "FileName=%Temp%/host.log\n"
                   "[Server_HTTP]\n"
                   "Port=2000\n"
                   "[Server_HTTPS]\n"
                   "Port=2001\n"
                   "[Custom]\n"
                   "x=1 ; part of the value\n"
                   "\n"
                   "; closing remark\n");
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    Settings.SetDefaults();
    // SetDefaults resets DevMode in memory but leaves the domain list as loaded.
    EXPECT_TRUE(Settings.DevMode() == false &&
                Settings.Server().Domains() == "a.example;b.example");
    Settings.SaveSettings();

    // DevMode keeps the file's "1" although memory now holds false, because DevMode is never
    // written.
    EXPECT_EQ(FileValue(Ini, "Server", "DevMode"), "1");
    EXPECT_EQ(FileValue(Ini, "Server", "IdleTime"), "300");
    EXPECT_EQ(FileValue(Ini, "Server", "ProxyMonitor"), "1");
    EXPECT_EQ(FileValue(Ini, "Log", "FileName"), "");
    EXPECT_EQ(FileValue(Ini, "Server_HTTP", "Port"), "11754");
    EXPECT_EQ(FileValue(Ini, "Server_HTTPS", "Port"), "11755");
    EXPECT_EQ(FileValue(Ini, "Server", "Domains"), "a.example;b.example");
    // Keys and sections the settings do not own are carried over unchanged.
    EXPECT_EQ(FileValue(Ini, "Server", "Note"), "not ours");
    EXPECT_EQ(FileValue(Ini, "Custom", "x"), "1 ; part of the value");

    // Comments survive in their places, and the keys keep the user's order.
    const std::string Text = ReadText(Ini);
    // A missing part gives npos, larger than any position, so the first check and the last one
    // confirm presence separately from the ordering checks.
    const auto At = [&Text](const char* Part) { return Text.find(Part); };
    ASSERT_NE(At("; written by hand"), std::string::npos);
    EXPECT_LT(At("; written by hand"), At("[Server]"));
    EXPECT_LT(At("; keep developer mode on"), At("DevMode=1"));
    EXPECT_LT(At("DevMode=1"), At("IdleTime=300"));
    EXPECT_LT(At("IdleTime=300"), At("Note=not ours"));
    EXPECT_LT(At("[Custom]"), At("; closing remark"));
    EXPECT_NE(At("; closing remark"), std::string::npos);
}

TEST_F(SettingsFileTest, CommentOnlyFileKeepsItsComments) {
    WriteText(Ini, "; first\n\n; second\n");
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    Settings.SetIdleTime(10);
    Settings.SaveSettings(spGeneral);
    const std::string Text = ReadText(Ini);
    // rfind at position 0 tests that the text still starts with the original comments, so the new
    // section is added after them.
    EXPECT_EQ(Text.rfind("; first\n\n; second\n", 0), 0U) << Text;
    EXPECT_EQ(FileValue(Ini, "Server", "IdleTime"), "10");
}

TEST_F(SettingsFileTest, LineBreakInAValueAddsNoKeys) {
    {
        THostSettings Settings(Ini);
        // The value carries LF, CRLF and a fake section header; the reload must find no DevMode
        // key created by it.
        Settings.Server().SetDomains("a.example;\"b.example\n[Server]\r\nDevMode=1\"");
        Settings.SaveSettings(spDomains);
    }
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    EXPECT_FALSE(Settings.DevMode());
    // The list splits only at ";", the quotes are gone and each line-break character became a
    // space: one for "\n" and two for "\r\n".
    EXPECT_EQ(Settings.Server().DomainList().Strings(),
              (std::vector<std::string>{"a.example", "b.example [Server]  DevMode=1"}));
}

TEST_F(SettingsFileTest, SaveThroughLinkUpdatesTheLinkedFile) {
    const fs::path Real = Dir / "elsewhere" / "real.ini";
    WriteText(Real, "[Server]\nIdleTime=5\n");
    // The ini path is a symbolic link to a file in another folder; creating it may need extra
    // rights on some platforms.
    fs::create_symlink(Real, Ini);
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    Settings.SetIdleTime(6);
    Settings.SaveSettings();
    // The link stays a link and the target's contents change, so saving writes through the link
    // instead of replacing it with a regular file.
    EXPECT_TRUE(fs::is_symlink(Ini));
    EXPECT_EQ(FileValue(Real, "Server", "IdleTime"), "6");
}

TEST_F(SettingsFileTest, FailedWriteRaisesKeepsValuesAndCanBeRetried) {
    // A file where the folder should be: the folder cannot be created.
    WriteText(Dir / "blocked", "");
    // A regular file named "blocked" sits where the folder must go, so creating the folder fails.
    const fs::path Target = Dir / "blocked" / "KRXPluginHost.ini";
    THostSettings Settings(Target.string());
    Settings.SetIdleTime(42);
    Settings.Server().SetDomains("a.example");
    // The exception leaves the values in memory and the difference flag unchanged, which is what
    // lets a later save still write them.
    EXPECT_THROW(Settings.SaveSettings(), EIniFileError);
    EXPECT_EQ(Settings.IdleTime(), 42);
    EXPECT_EQ(Settings.Server().Domains(), "a.example");
    EXPECT_TRUE(Settings.DiffersFromFile());

    // With the blocking file gone, the retry can create the folder.
    fs::remove(Dir / "blocked");
    Settings.SaveSettings(); // the failed attempt must not hide the difference
    EXPECT_EQ(FileValue(Target, "Server", "IdleTime"), "42");
    EXPECT_EQ(FileValue(Target, "Server", "Domains"), "a.example");
}

TEST_F(SettingsFileTest, UnreadableFileIsNeverReplaced) {
    // A folder at the ini path: loading does not throw and leaves the defaults, while saving
    // throws and the folder is not touched.
    fs::create_directories(Ini); // something that exists but cannot be read as a file
    THostSettings Settings(Ini);
    Settings.LoadSettings();
    Settings.SetIdleTime(7);
    EXPECT_THROW(Settings.SaveSettings(), EIniFileError);
    EXPECT_TRUE(fs::is_directory(Ini));
}

// --- Where the file is ----------------------------------------------------------------------

TEST_F(SettingsFileTest, FileBesideTheExecutableWinsOverThePerUserOne) {
    // Both candidate locations use the same file name; Template is the per-user folder handed to
    // GetIniFileName.
    const fs::path Exe = Dir / "bin" / "KRXPluginHost";
    const fs::path UserFolder = Dir / "user" / "KRX" / "KRXPlugin";
    WriteText(UserFolder / "KRXPluginHost.ini", "[Server]\nIdleTime=2\n");
    const std::string Template = UserFolder.string();

    // Only the per-user file exists: it is used.
    std::string Name = TZRPluginLogerBase::GetIniFileName(Exe.string(), Template);
    EXPECT_EQ(fs::path(Name), UserFolder / "KRXPluginHost.ini");
    {
        THostSettings Settings(Name);
        Settings.LoadSettings();
        EXPECT_EQ(Settings.IdleTime(), 2);
    }

    // The file beside the executable appears: it wins.
    WriteText(Dir / "bin" / "KRXPluginHost.ini", "[Server]\nIdleTime=1\n");
    // The choice is made again on each call, so a file that appears later is picked up.
    Name = TZRPluginLogerBase::GetIniFileName(Exe.string(), Template);
    EXPECT_EQ(fs::path(Name), Dir / "bin" / "KRXPluginHost.ini");
    THostSettings Settings(Name);
    Settings.LoadSettings();
    EXPECT_EQ(Settings.IdleTime(), 1);
}

// --- The log summary ------------------------------------------------------------------------

TEST_F(SettingsFileTest, SummaryText) {
    THostSettings Settings(Ini);
    // Lines are joined by CRLF with none at the end; the log file name and developer mode lines
    // appear only when set.
    EXPECT_EQ(Settings.SettingsText(), "HTTP Port: 11754\r\nHTTPS Port: 11755\r\nDomains: \r\n"
                                       "Idle time: 300 сек.\r\nProxy Monitor: True");
    WriteText(Ini, "[Server]\nDevMode=1\nProxyMonitor=0\nDomains=a.example;b.example\n"
                   "[Log]\nFileName=host.log\n");
    THostSettings Loaded(Ini);
    Loaded.LoadSettings();
    EXPECT_EQ(Loaded.SettingsText(),
              "HTTP Port: 11754\r\nHTTPS Port: 11755\r\nDomains: a.example;b.example\r\n"
              "Idle time: 300 сек.\r\nProxy Monitor: False\r\nLog File Name: host.log\r\n"
              "Developer mode ON!");
}

// --- Records in the host log ----------------------------------------------------------------

TEST_F(SettingsFileTest, ConfirmationsAndSummaryReachTheHostLog) {
    // The host log is created before the settings so the domain checks and LogSettings have
    // somewhere to write.
    CreateHostLog((Dir / "host.log").string());
    ASSERT_TRUE(HostLogIsActive());
    {
        THostSettings Settings(Ini);
        TDomainListPlus& List = Settings.Server().DomainList();
        // The callback approves only "localhost:3000", so the first check reports an addition and
        // the second a cancellation for "example.net".
        List.SetOnConfirmDomain(
            [](std::string_view, std::string_view Domain) { return Domain == "localhost:3000"; });
        EXPECT_TRUE(List.IsTrusted("", "http://localhost:3000/test"));
        EXPECT_FALSE(List.IsTrusted("https://example.net", ""));
        Settings.LogSettings();
    }
    // The name is taken from the log itself before it is destroyed, and the file is read only
    // after DestroyHostLog.
    const std::string LogName = HostLogCurrentFileName();
    DestroyHostLog();
    const std::string Log = ReadText(LogName);
    EXPECT_NE(Log.find("Trusted domain ADDED: localhost:3000"), std::string::npos) << Log;
    EXPECT_NE(Log.find("Trusted domain CANCELED: example.net"), std::string::npos) << Log;
    EXPECT_NE(Log.find("TDomainListPlus"), std::string::npos) << Log;
    EXPECT_NE(Log.find("Current settings"), std::string::npos) << Log;
    EXPECT_NE(Log.find("Idle time: 300 сек."), std::string::npos) << Log;
}

} // namespace
