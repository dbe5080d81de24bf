/*
 * Tests expansion of "%Name%" and "%Name|format%" templates, environment names with desktop-folder
 * fallbacks, directory and date formatting, the day-count time encoding, line indenting, INI
 * reading and module paths. TEnvValue sets one environment variable for its lifetime and puts back
 * the exact old state, including "unset". TemplateTest fixes Now() through SetNowFunction and sets
 * four variables as members; these are built before SetUp and destroyed after TearDown. Some tests
 * call SetNowFunction themselves and pass nullptr at the end to return to the system clock.
 */
#include "settings/U_IniFile.h"
#include "support/ZRSysTools.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

// Sets an environment variable for the life of the object, then restores the old value.
class TEnvValue {
public:
    // FOld is read in the initializer list, which is safe because FName is declared first and so
    // is already set; a Value of std::nullopt unsets the variable.
    TEnvValue(std::string Name, std::optional<std::string> Value)
        : FName(std::move(Name)), FOld(ExactValue(FName)) {
        krx::platform::SetEnvironmentValue(FName, Value);
    }
    // Copies are forbidden so each saved value is restored exactly once.
    TEnvValue(const TEnvValue&) = delete;
    TEnvValue& operator=(const TEnvValue&) = delete;
    // If the variable was unset before, FOld is std::nullopt and it is unset again instead of
    // being left empty.
    ~TEnvValue() { krx::platform::SetEnvironmentValue(FName, FOld); }

private:
    // An unset variable becomes std::nullopt rather than "", so one set to the empty string is
    // restored as such.
    static std::optional<std::string> ExactValue(const std::string& Name) {
        const char* value = std::getenv(Name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::string FName;
    std::optional<std::string> FOld;
};

// Fixes the clock at 2024-03-05 07:08:09.012 local time.
class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 12 is milliseconds, which "zzz" prints as "012".
        SetNowFunction([] { return EncodeDateTime(2024, 3, 5, 7, 8, 9, 12); });
    }
    void TearDown() override { SetNowFunction(nullptr); }

    // FUnset makes sure KRX_TPL_UNSET is absent so the expected "left as written" results hold on
    // any machine.
    TEnvValue FTemp{"TEMP", std::string("/var/tmp/krx")};
    TEnvValue FVar{"KRX_TPL_VAR", std::string("value")};
    TEnvValue FDocuments{"Documents", std::string("/home/u/Docs")};
    TEnvValue FUnset{"KRX_TPL_UNSET", std::nullopt};
};

TEST_F(TemplateTest, ExpandsVariablesAsATable) {
    const std::string exe = FullExeName();
    const std::string exeDir = std::filesystem::path(exe).parent_path().string();
    const std::string exeStem = std::filesystem::path(exe).stem().string();
    struct TCase {
        std::string Template;
        std::string Expected;
    };
    // Names match without regard to case, and "|" starts a format. "Dir" takes the folder, and a
    // fourth character that is a slash of either kind adds "/". Unknown or unset names are left in
    // place, but their format is dropped. A "%" with no closing mark is copied as is, and
    // "%Date%%" leaves one trailing "%".
    const TCase cases[] = {
        {"%Date%", "20240305"},
        {"%date%", "20240305"},
        {"%DATE%", "20240305"},
        {"%Date|yyyy%", "2024"},
        {"%Time%", "070809"},
        {"%DateTime%", "20240305_070809"},
        {"%DateTime|yyyy.mm.dd hh:nn:ss:zzz%", "2024.03.05 07:08:09:012"},
        {"log_%Date%_%Time%.txt", "log_20240305_070809.txt"},
        {"%PID%", std::to_string(krx::platform::CurrentProcessId())},
        {"%MachineName%", GetMachineName()},
        {"%ExeName%", exeStem},
        {"%LibName%", exeStem}, // our code is linked into the program
        {"%FullExeName%", exe},
        {"%FullExeName|Dir%", exeDir},
        {"%FullExeName|dir%", exeDir},
        {"%FullExeName|Dir\\%", exeDir + "/"},
        {"%FullExeName|Dir/%", exeDir + "/"},
        {"%FullLibName|Directory%", exeDir},
        {"%FullLibName|x%", exe},
        {"%PID|Dir%", std::to_string(krx::platform::CurrentProcessId())}, // format ignored
        {"%TEMP%\\Logs", "/var/tmp/krx\\Logs"},
        {"%temp%", "/var/tmp/krx"}, // environment names without case, as on the desktop
        {"%KRX_TPL_VAR%", "value"},
        {"%Documents%", "/home/u/Docs"}, // an environment variable, not a special folder
        {"%KRX_TPL_UNSET%", "%KRX_TPL_UNSET%"},
        {"%NoSuchVariable%", "%NoSuchVariable%"},
        {"%KRX_TPL_UNSET|x%", "%KRX_TPL_UNSET%"}, // the format goes; the reference stays
        {"C:\\a%b", "C:\\a%b"},
        {"100%%", "100%%"},
        {"a%Date", "a%Date"},
        {"%Date%%", "20240305%"},
        {"%", "%"},
        {"", ""},
        {"plain.log", "plain.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExpandTemplate(c.Template), c.Expected) << c.Template;
    }
}

// With the XDG variables unset, desktop names fall back to folders under HOME and to "/tmp". The
// inner block's TEnvValues are destroyed at its end, so the outer declarations can reuse the same
// names and set them afterwards.
TEST_F(TemplateTest, DesktopFolderNamesFallBackToThisSystemsFolders) {
    TEnvValue appData("APPDATA", std::nullopt);
    TEnvValue localAppData("LOCALAPPDATA", std::nullopt);
    TEnvValue tmp("TMP", std::nullopt);
    TEnvValue temp("TEMP", std::nullopt);
    TEnvValue home("HOME", std::string("/home/u"));
    {
        TEnvValue config("XDG_CONFIG_HOME", std::nullopt);
        TEnvValue data("XDG_DATA_HOME", std::nullopt);
        TEnvValue tmpDir("TMPDIR", std::nullopt);
        EXPECT_EQ(ExpandEnvVars("%AppData%/KRX"), "/home/u/.config/KRX");
        EXPECT_EQ(ExpandEnvVars("%LOCALAPPDATA%"), "/home/u/.local/share");
        // The "|" between the two references is plain text, not a format, because it lies outside
        // the percent marks.
        EXPECT_EQ(ExpandEnvVars("%Temp%|%TMP%"), "/tmp|/tmp");
    }
    TEnvValue config("XDG_CONFIG_HOME", std::string("/cfg"));
    TEnvValue data("XDG_DATA_HOME", std::string("/data"));
    TEnvValue tmpDir("TMPDIR", std::string("/scratch"));
    // Once set, the XDG and TMPDIR values take precedence over the HOME-based folders.
    EXPECT_EQ(ExpandEnvVars("%APPDATA%"), "/cfg");
    EXPECT_EQ(ExpandEnvVars("%LocalAppData%"), "/data");
    EXPECT_EQ(ExpandEnvVars("%TEMP%"), "/scratch");
}

TEST_F(TemplateTest, AnExactNameWinsOverOneThatDiffersInCase) {
    TEnvValue lower("krx_tpl_case", std::string("lower"));
    TEnvValue upper("KRX_TPL_CASE", std::string("upper"));
    // The exact spelling is looked up first; a match that ignores case is used only when no exact
    // one exists.
    EXPECT_EQ(ExpandEnvVars("%krx_tpl_case%"), "lower");
    EXPECT_EQ(ExpandEnvVars("%KRX_TPL_CASE%"), "upper");
}

TEST(ApplyDirFormat, UsesTheFirstThreeLettersAndTheFourthCharacter) {
    struct TCase {
        const char* Path;
        const char* Format;
        const char* Expected;
    };
    // Only the first three letters are compared, ignoring case, so "DIR" and "Directory" both
    // work, while "Di" and "" leave the path unchanged. A fourth character that is a separator
    // keeps a trailing separator. "/host" gives "/" and a bare name gives "".
    const TCase cases[] = {
        {"/opt/host/host", "Dir", "/opt/host"},
        {"/opt/host/host", "DIR\\", "/opt/host/"},
        {"/opt/host/host", "Directory", "/opt/host"},
        {"/opt/host/host", "Di", "/opt/host/host"},
        {"/opt/host/host", "", "/opt/host/host"},
        {"C:\\Program Files\\Host\\host.exe", "Dir", "C:\\Program Files\\Host"},
        {"C:\\Program Files\\Host\\host.exe", "Dir\\", "C:\\Program Files\\Host\\"},
        {"/host", "Dir", "/"},
        {"host", "Dir", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApplyDirFormat(c.Path, c.Format), c.Expected) << c.Path << " | " << c.Format;
    }
}

TEST(FormatDateTime, LettersAndLiterals) {
    const TDateTime t = EncodeDateTime(2009, 11, 2, 23, 4, 5, 6);
    struct TCase {
        const char* Format;
        const char* Expected;
    };
    // Doubled letters pad to two digits (and "zzz" to three), single letters do not pad, and
    // letters match in either case. Text in double or single quotes is copied without the quotes,
    // and other characters such as brackets are copied as they are.
    const TCase cases[] = {
        {"yyyymmdd_hhnnss", "20091102_230405"},
        {"yyyy.mm.dd hh:nn:ss:zzz", "2009.11.02 23:04:05:006"},
        {"yy/m/d h:n:s.z", "09/11/2 23:4:5.6"},
        {"[YYYY]", "[2009]"},
        {"\"yyyy\"-yyyy 'mm'", "yyyy-2009 mm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDateTime(c.Format, t), c.Expected) << c.Format;
    }
}

TEST(DateTime, EncodesTheDesktopDayCountAndDecodesItBack) {
    // The value is a day count whose fraction is the time of day; here the first day of the count
    // gives 0.
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1), UnixDateDelta);
    // The .5 is the fraction of a day for 12 hours.
    EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12), 36526.5);
    // The last millisecond of a leap-year day must come back without being rounded into the next
    // day.
    const auto parts = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999));
    EXPECT_EQ(parts.Year, 2024);
    EXPECT_EQ(parts.Month, 2);
    EXPECT_EQ(parts.Day, 29);
    EXPECT_EQ(parts.Hour, 23);
    EXPECT_EQ(parts.Minute, 59);
    EXPECT_EQ(parts.Second, 59);
    EXPECT_EQ(parts.MilliSecond, 999);
}

TEST(DateTime, UtcInstantsBecomeLocalTime) {
    const std::int64_t unixSeconds = 1'700'000'000; // 2023-11-14 22:13:20 UTC
    // Seconds times 1'000'000'000 gives the nanoseconds the function takes.
    const TDateTime local = UnixNsToDateTime(unixSeconds * 1'000'000'000);
    const double offsetDays =
        static_cast<double>(krx::platform::LocalUtcOffsetSeconds(unixSeconds)) / 86400.0;
    // Taking off the local offset in days brings the result back to UTC; 1e-9 of a day is about 86
    // microseconds.
    EXPECT_NEAR(local - offsetDays, EncodeDateTime(2023, 11, 14, 22, 13, 20), 1e-9);
}

TEST(DateTime, NowFollowsTheInjectedClockAndReturnsToTheSystemClock) {
    SetNowFunction([] { return 1234.5; });
    EXPECT_DOUBLE_EQ(Now(), 1234.5);
    // nullptr removes the injected clock, so Now() reads the system time again.
    SetNowFunction(nullptr);
    EXPECT_GT(Now(), EncodeDateTime(2020, 1, 1));
}

TEST(IndentLines, PrefixesEveryLine) {
    struct TCase {
        const char* Text;
        const char* Prefix;
        const char* Separator;
        const char* Expected;
    };
    // The prefix goes at the start and after each separator that has text after it, so "a\r\n"
    // gets no prefix after its end. An empty prefix or separator leaves the text unchanged, and a
    // lone "\n" is no separator when "\r\n" is asked for.
    const TCase cases[] = {
        {"a\r\nb", " ", "\r\n", " a\r\n b"},
        {"a\r\n", " ", "\r\n", " a\r\n"},
        {"a\r\n\r\nb", "> ", "\r\n", "> a\r\n> \r\n> b"},
        {"a", "  ", "\r\n", "  a"},
        {"a\r\nb", "", "\r\n", "a\r\nb"},
        {"a\r\nb", " ", "", "a\r\nb"},
        {"", " ", "\r\n", ""},
        {"a\nb\r\n", "#", "\r\n", "#a\nb\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IndentLines(c.Text, c.Prefix, c.Separator), c.Expected) << c.Text;
    }
}

TEST(IniReadString, ReadsOneValueOrGivesTheDefault) {
    TTestDir dir;
    const std::string ini = dir.Write("host.ini", "\xEF\xBB\xBF; comment\r\n"
                                                  "[Other]\r\n"
                                                  "LogFile=wrong\r\n"
                                                  "[ Log ]\r\n"
                                                  "  logfile =  %Temp%/x.log  \r\n"
                                                  "Quoted=\" spaced \"\r\n"
                                                  "Empty=\r\n"
                                                  "Twice=first\r\n"
                                                  "Twice=second\r\n");
    // The byte-order mark is skipped; section and key names are trimmed ("[ Log ]", "  logfile ")
    // and matched without case, and the value is trimmed too.
    EXPECT_EQ(IniReadString(ini, "Log", "LogFile", "def"), "%Temp%/x.log");
    EXPECT_EQ(IniReadString(ini, "LOG", "LOGFILE", "def"), "%Temp%/x.log");
    // Quotes are part of the value and a repeated key's last value counts, as for the settings.
    EXPECT_EQ(IniReadString(ini, "Log", "Quoted", "def"), "\" spaced \"");
    EXPECT_EQ(IniReadString(ini, "Log", "Twice", "def"), "second");
    // A key with an empty value gives "", not the default.
    EXPECT_EQ(IniReadString(ini, "Log", "Empty", "def"), "");
    EXPECT_EQ(IniReadString(ini, "Log", "Missing", "def"), "def");
    EXPECT_EQ(IniReadString(ini, "Nope", "LogFile", "def"), "def");
    EXPECT_EQ(IniReadString(dir.File("missing.ini"), "Log", "LogFile", "def"), "def");
    // A folder path cannot be read as a file and gives the default, like a missing file.
    EXPECT_EQ(IniReadString(dir.Path().string(), "Log", "LogFile", "def"), "def"); // a folder
}

// The log finds its file name with IniReadString; the settings window edits the same entry
// through the settings file's reader. Both must see the same name in every file.
TEST(IniReadString, ReadsTheLogFileNameAsTheSettingsFileDoes) {
    TTestDir dir;
    const char* texts[] = {
        "[Log]\nFileName=/var/log/a.log\n",
        "\xEF\xBB\xBF[log]\r\nfilename = /var/log/a.log \r\n",
        "[Log]\nFileName=\"/var/log/quoted.log\"\n",
        "[Log]\nFileName='/var/log/single.log'\n",
        "[Log]\nFileName=first.log\nFileName=second.log\n",
        "[Log]\nFileName=first.log\n[Server]\nPort=1\n[Log]\nFileName=again.log\n",
        "[Log]\n; FileName=commented.log\n#FileName=hashed.log\n",
        "[Log]\nFileName=a.log ; not a comment here\n",
        "[Log]\nFileName=a=b.log\n",
        "FileName=outside.log\n[Log]\n",
        "[Log\nFileName=broken-header.log\n",
        "[Log]\n\tFileName\t=\t\ttabs.log\t\n",
        "",
    };
    // Whatever TIniFile makes of each text (quotes, repeats, comments, broken headers, tabs),
    // IniReadString must give the same.
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The same file name is rewritten for each text, so every round reads only its own
        // content.
        const std::string ini = dir.Write("host.ini", text);
        EXPECT_EQ(IniReadString(ini, "Log", "FileName", "<none>"),
                  TIniFile(ini).ReadString("Log", "FileName", "<none>"));
    }

    // What the settings window writes is what the log reads.
    for (const std::string name : {"/var/log/a b.log", "\"/q.log\"", "#x.log", "%Temp%/x;y.log"}) {
        const std::string ini = dir.File("written.ini");
        // Removing the file first makes each round start empty instead of updating the previous
        // one.
        std::filesystem::remove(ini);
        {
            TIniFile file(ini);
            file.WriteString("Server", "Port", "1");
            file.WriteString("Log", "FileName", name);
            // UpdateFile is called and the object leaves its scope before the file is read back.
            file.UpdateFile();
        }
        // Values with spaces, quotes, "#" or ";" must come back exactly as written.
        EXPECT_EQ(IniReadString(ini, "Log", "FileName", ""), name);
    }
}

TEST(ModuleNames, ProgramPathsAreAbsoluteAndTrimmed) {
    const std::string exe = FullExeName();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(std::filesystem::path(exe).is_absolute());
    EXPECT_TRUE(std::filesystem::exists(exe));
    // This code is linked into the program, so the library name is the program's own path.
    EXPECT_EQ(FullLibName(), exe);
    EXPECT_EQ(ModulePathByName(std::filesystem::path(exe).filename().string()), exe);
    EXPECT_EQ(ModulePathByName("libkrx_no_such_module.so"), "");
    // A null handle gives an empty name.
    EXPECT_EQ(ModuleFileName(nullptr), "");
    EXPECT_FALSE(GetMachineName().empty());
}

} // namespace
