/*
 * Tests the process-wide host log: the exact text of its records, its version block, how level and
 * data shape a record, file naming, lifetime, failure handling and concurrent writes. Before each
 * test, HostLogTest creates the log in a fresh folder and destroys it afterwards. It fixes the
 * clock, the thread ID and the pauses, so whole files can be compared. Tests that need another
 * file name destroy the log and call Open again. Records strips the BOM and the version block with
 * RecordsOf, leaving only what WriteLog added. Each record is a bracketed head line ending in the
 * body's byte length when there is a body, then the body, then a blank CRLF.
 */
#include "logging/U_LogFile.h"

#include "LogTestUtils.h"
#include "platform/Platform.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace logtest;

namespace {

// ClassName returns the pointer it was given, so the name must outlive the object; the tests pass
// string literals.
class TNamed : public TObject {
public:
    explicit TNamed(const char* Name) : FName(Name) {}
    [[nodiscard]] const char* ClassName() const noexcept override { return FName; }

private:
    const char* FName;
};

// Builds the text the log writes for an object in its TraceID and ObjectInfo fields: the class
// name, then "(0x", the object's address through HexText, and ")".
std::string ObjectText(const TObject& Obj) {
    return std::string(Obj.ClassName()) + "(0x" +
           HexText(reinterpret_cast<std::uintptr_t>(&Obj), 4) + ")";
}

// Points the host log at a file in a fresh folder, with the examples' clock and thread ID, and
// no real pauses; destroys it at the end.
class HostLogTest : public ::testing::Test {
protected:
    void SetUp() override { Open(Dir / "host.log"); }
    // TearDown runs before the members are destroyed, so the log is gone before the clock is
    // restored and before the folder is removed.
    void TearDown() override { DestroyHostLog(); }

    void Open(const std::string& Name) {
        CreateHostLog(Name);
        // A failed ASSERT here returns only from Open, not from the test, so a null log also shows
        // up as later failures.
        ASSERT_NE(HostLog(), nullptr);
        // The thread ID is read through this atomic at each write, so a test can change it between
        // records.
        HostLog()->SetThreadIdFunction([this] { return ThreadId.load(); });
        HostLog()->Tracer().SleepFunction = [](std::int32_t) {};
        // Error notes go under the test folder instead of the system temporary folder.
        HostLog()->Tracer().ErrorFolder = Dir / "tmp";
    }

    std::string Records() { return RecordsOf(ReadFile(Dir / "host.log")); }

    TTempDir Dir;
    TFixedClock Clock{ExampleTime()};
    // Records show this as 0x0A1C, in upper-case hex padded to four digits.
    std::atomic<std::uint64_t> ThreadId{0x0A1C};
};

} // namespace

TEST_F(HostLogTest, TheFiveExampleRecordsByteForByte) {
    const TNamed Host("TPluginHost");
    const TNamed Thread("ThttpThread");
    struct TCase {
        const TObject* Sender;
        const char* Text;
        std::uint8_t Level;
        const char* Category;
        const char* Data;
        std::uint64_t ThreadId;
        std::string Expected;
    };
    // A record's length counts the body and its CRLF but not the closing blank CRLF: "Value:
    // Processing command..." is 7 + 21 bytes plus the CRLF, which makes 30. Level 0 gives an Error
    // record. A null sender drops TraceID and leaves ObjectInfo empty. Data follows as a Params
    // block indented one space and closed with ": " and a CRLF, so the third case is 17 + 14 + 16
    // = 47. Empty text with empty data gives a head line alone, with no length.
    const TCase Cases[] = {
        {&Host, "Processing command...", 2, "PluginHost", "", 0x0A1C,
         "[2024.01.31 12:34:56:789][TraceID: TPluginHost(0x5A3C0)][ThreadID: 0x0A1C]"
         "[DataID: Message][ObjectInfo: Object=\"TPluginHost(0x5A3C0)\"]30\r\n"
         "Value: Processing command...\r\n\r\n"},
        {nullptr, "Can not open registry!", 0, "RegistryMonitor", "", 0x0A1C,
         "[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Error][ObjectInfo: ]31\r\n"
         "Value: Can not open registry!\r\n\r\n"},
        {&Thread, "Headers:", 3, "Server", "A: 1\r\nB: 2", 0x1F04,
         "[2024.01.31 12:34:56:789][TraceID: ThttpThread(0x6B0F0)][ThreadID: 0x1F04]"
         "[DataID: Message][ObjectInfo: Object=\"ThttpThread(0x6B0F0)\"]47\r\n"
         "Value: Headers:\r\nParams:#1\\16\r\n A: 1\r\n B: 2: \r\n\r\n"},
        {nullptr, "", 2, "", "", 0x0A1C,
         "[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Message][ObjectInfo: ]\r\n"},
        {nullptr, "line one\r\nline two", 2, "", "", 0x0A1C,
         "[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Message][ObjectInfo: ]33\r\n"
         "Value:#0\\18\r\nline one\r\nline two\r\n\r\n"},
    };
    std::string Expected;
    for (const auto& Case : Cases) {
        // Each case sets the thread ID that its record is written under.
        ThreadId = Case.ThreadId;
        WriteLog(Case.Sender, Case.Text, Case.Level, Case.Category, Case.Data);
        Expected += Case.Expected;
    }
    // The objects' addresses differ from run to run, so the address text in the expected records
    // is rewritten with ObjectText.
    Expected = ReplaceAll(Expected, "TPluginHost(0x5A3C0)", ObjectText(Host));
    Expected = ReplaceAll(Expected, "ThttpThread(0x6B0F0)", ObjectText(Thread));
    EXPECT_EQ(Records(), Expected);
}

TEST_F(HostLogTest, TheFileStartsWithTheMarkAndTheVersionBlock) {
    WriteLog(nullptr, "x", 2);
    // The host log's ID is the executable's load address in decimal, and its build time is the
    // module file's date. The VersionInfo length is taken from the built header itself.
    const std::string Header =
        "KRXPluginTracer:\r\n"
        "  LogType:      KRXPluginTracer\r\n"
        "  Full name:    " +
        FullLibName() + "\r\n  Version:      " + GetFileVersion(FullLibName()) +
        "\r\n  Build time:   " +
        FormatDateTime("yyyy.mm.dd hh:nn:ss", GetFileDateTime(FullLibName())) +
        "\r\n  ID:           " + std::to_string(krx::platform::ExecutableLoadAddress()) +
        "\r\n  OS Version:   " + OSDescription() + "\r\n";
    EXPECT_EQ(ReadFile(Dir / "host.log"),
              std::string(Utf8Bom) + "[2024.01.31 12:34:56:789]VersionInfo\\" +
                  std::to_string(Header.size()) + "\r\n" + Header +
                  "[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Message]"
                  "[ObjectInfo: ]10\r\nValue: x\r\n\r\n");
    EXPECT_TRUE(HostLogIsActive());
    EXPECT_EQ(HostLogFileName(), Dir / "host.log");
    EXPECT_EQ(HostLogCurrentFileName(), Dir / "host.log");
}

TEST_F(HostLogTest, LevelDecidesTheKindAndFourWritesNothing) {
    // Level 0 gives Error and 4 writes nothing; every other value tried, 5 and 200 among them,
    // gives Message.
    for (int Level : {0, 1, 2, 3, 4, 5, 200}) {
        // Measuring Records before each write isolates what that one call added.
        const auto Before = Records().size();
        WriteLog(nullptr, "t", static_cast<std::uint8_t>(Level), "Server", "d");
        const std::string Added = Records().substr(Before);
        if (Level == 4) {
            EXPECT_EQ(Added, "");
        } else {
            const char* Kind = Level == 0 ? "[DataID: Error]" : "[DataID: Message]";
            EXPECT_NE(Added.find(Kind), std::string::npos) << Level << Added;
        }
    }
}

TEST_F(HostLogTest, TheCategoryIsNeverWritten) {
    std::vector<std::string> Added;
    // Every category must produce identical bytes, which is possible because the clock and the
    // thread ID are fixed.
    for (const char* Category :
         {"", "PluginHost", "Server", "SSL_Data", "LocalStorage", "RegistryMonitor", "LibUtils"}) {
        const auto Before = Records().size();
        WriteLog(nullptr, "same", 2, Category, "data");
        Added.push_back(Records().substr(Before));
    }
    for (const auto& Record : Added) {
        EXPECT_EQ(Record, Added.front());
    }
}

TEST_F(HostLogTest, DataWithItsOwnLineEndEndsWithABlankColonLine) {
    // Empty text leaves out the Value line. The data's own CRLF ends " a", and the closing ": "
    // still goes on a line of its own after the indent: 13 + 9 = 22.
    WriteLog(nullptr, "", 2, "", "a\r\n");
    EXPECT_EQ(Records(), "[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Message]"
                         "[ObjectInfo: ]22\r\nParams:#1\\9\r\n a\r\n : \r\n\r\n");
}

TEST_F(HostLogTest, ExceptionsAreErrorRecordsWithClassAndMessage) {
    const TNamed Host("TPluginHost");
    // Exception text is the caller's text, then ": Exception ", the class name, ": " and the
    // message. std::runtime_error appears under the name Exception, and empty text drops the
    // leading part.
    WriteLogException(nullptr, "Processing error", EZRLoger("x"), "PluginHost");
    WriteLogException(&Host, "", std::runtime_error("boom"));
    EXPECT_EQ(Records(),
              "[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Error][ObjectInfo: ]48\r\n"
              "Value: Processing error: Exception EZRLoger: x\r\n\r\n"
              "[2024.01.31 12:34:56:789][TraceID: " +
                  ObjectText(Host) + "][ThreadID: 0x0A1C][DataID: Error][ObjectInfo: Object=\"" +
                  ObjectText(Host) +
                  "\"]34\r\n"
                  "Value: Exception Exception: boom\r\n\r\n");
}

TEST_F(HostLogTest, ADateInTheNameIsTheStartDateAllRunLong) {
    DestroyHostLog();
    // At 23:59 on the 31st, %Date% expands to 20240131 when the log is opened, and the name stays
    // so after the clock passes midnight.
    Clock.Set(EncodeDateTime(2024, 1, 31, 23, 59, 0, 0));
    Open(Dir / "host_%Date%.log");
    EXPECT_EQ(HostLogFileName(), Dir / "host_20240131.log");
    WriteLog(nullptr, "before midnight", 2);
    Clock.Set(EncodeDateTime(2024, 2, 1, 0, 1, 0, 0));
    WriteLog(nullptr, "after midnight", 2);
    EXPECT_EQ(HostLogCurrentFileName(), Dir / "host_20240131.log");
    const std::string First = ReadFile(Dir / "host_20240131.log");
    EXPECT_NE(First.find("after midnight"), std::string::npos);
    EXPECT_FALSE(fs::exists(Dir / "host_20240201.log"));

    // The next run of that day finds the file holding records and takes the next suffix.
    DestroyHostLog();
    // Moving the clock back to the same day makes %Date% name the same file again, which now holds
    // records.
    Clock.Set(EncodeDateTime(2024, 1, 31, 8, 0, 0, 0));
    Open(Dir / "host_%Date%.log");
    WriteLog(nullptr, "second run", 2);
    EXPECT_EQ(HostLogCurrentFileName(), Dir / "host_20240131_1.log");
    EXPECT_EQ(ReadFile(Dir / "host_20240131.log"), First);
}

TEST_F(HostLogTest, NoNameMeansOffForTheWholeRun) {
    DestroyHostLog();
    // An empty name keeps the log inactive, yet HostLogFileName still reports the writer's default
    // name.
    CreateHostLog("");
    EXPECT_FALSE(HostLogIsActive());
    WriteLog(nullptr, "x", 0);
    EXPECT_TRUE(fs::is_empty(Dir.Path()));
    EXPECT_EQ(HostLogFileName(), "C:\\Log.log"); // the writer's default name
}

TEST_F(HostLogTest, CallsOutsideTheLifetimeWriteNothing) {
    DestroyHostLog();
    EXPECT_EQ(HostLog(), nullptr);
    EXPECT_FALSE(HostLogIsActive());
    EXPECT_EQ(HostLogFileName(), "");
    WriteLog(nullptr, "x", 2);
    WriteLogException(nullptr, "x", std::runtime_error("y"));
    DestroyHostLog(); // twice is harmless
    // None of the calls made after destruction created the file.
    EXPECT_FALSE(fs::exists(Dir / "host.log"));
}

TEST_F(HostLogTest, AFailedWriteSwitchesTheLogOffAndIsNotedOnce) {
    DestroyHostLog();
    WriteFile(Dir / "blocker", "file");
    // Opening through the fixture keeps the error folder at Dir/tmp and the pauses instant.
    Open(Dir / "blocker/host.log");
    ASSERT_TRUE(HostLogIsActive());
    WriteLog(nullptr, "lost", 2);
    EXPECT_FALSE(HostLogIsActive());
    WriteLog(nullptr, "later", 2);
    // Error notes land under ErrorFolder/TPluginDQTracer, the class folder of the host log's
    // tracer.
    const std::string Errors = ReadFile(Dir / "tmp/TPluginDQTracer/Error.log");
    EXPECT_EQ(Errors.rfind("[2024.01.31 12:34:56:789]->Error write to file \"" +
                               (Dir / "blocker/host.log") + "\" : Error create directory",
                           0),
              0U)
        << Errors;
    EXPECT_EQ(Errors.find("\r\n"), Errors.size() - 2); // one line only
}

TEST_F(HostLogTest, ManyThreadsWriteWholeRecordsThatNeverInterleave) {
    // An empty function brings back the real thread IDs, so records from different threads carry
    // different IDs.
    HostLog()->SetThreadIdFunction({}); // the real thread IDs
    constexpr int Threads = 8;
    constexpr int PerThread = 100;
    std::vector<std::thread> Writers;
    for (int t = 0; t < Threads; ++t) {
        Writers.emplace_back([t] {
            for (int r = 0; r < PerThread; ++r) {
                const std::string Text = "T" + std::to_string(t) + " R" + std::to_string(r);
                // Levels cycle through 0, 1 and 2, so Error and Message records mix, and each
                // record carries a two-line data block.
                WriteLog(nullptr, Text, static_cast<std::uint8_t>(r % 3), "Server",
                         Text + "\r\nsecond line of " + Text);
            }
        });
    }
    for (auto& Writer : Writers) {
        Writer.join();
    }

    const std::string All = Records();
    // The head regex captures the body length in group 2. The loop walks the file record by record
    // using only those lengths, so any stray or interleaved byte breaks the next head match.
    const std::regex Head(
        R"(\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d:\d{3}\]\[ThreadID: 0x[0-9A-F]{4,}\])"
        R"(\[DataID: (Message|Error)\]\[ObjectInfo: \](\d+))");
    std::vector<int> Next(Threads, 0);
    std::size_t Pos = 0;
    int Count = 0;
    while (Pos < All.size()) {
        const auto LineEnd = All.find("\r\n", Pos);
        ASSERT_NE(LineEnd, std::string::npos);
        std::smatch Match;
        const std::string HeadLine = All.substr(Pos, LineEnd - Pos);
        ASSERT_TRUE(std::regex_match(HeadLine, Match, Head)) << HeadLine;
        const auto Length = std::stoul(Match[2].str());
        const std::string Body = All.substr(LineEnd + 2, Length);
        int t = -1;
        int r = -1;
        ASSERT_EQ(std::sscanf(Body.c_str(), "Value: T%d R%d", &t, &r), 2) << Body;
        ASSERT_TRUE(t >= 0 && t < Threads);
        // Each thread's records must appear in the order that thread wrote them.
        EXPECT_EQ(r, Next[static_cast<std::size_t>(t)]++);
        const std::string Text = "T" + std::to_string(t) + " R" + std::to_string(r);
        // Q is the expected Params block: each data line indented one space, with ": " and a CRLF
        // after the last line.
        const std::string Q = " " + Text + "\r\n second line of " + Text + ": \r\n";
        EXPECT_EQ(Body,
                  "Value: " + Text + "\r\nParams:#1\\" + std::to_string(Q.size()) + "\r\n" + Q);
        EXPECT_EQ(All.substr(LineEnd + 2 + Length, 2), "\r\n");
        // Step past the head line, its CRLF, the body and the closing blank CRLF.
        Pos = LineEnd + 2 + Length + 2;
        ++Count;
    }
    // Every record was found, none lost or merged.
    EXPECT_EQ(Count, Threads * PerThread);
}

TEST(HostLogSettings, WithoutASettingsFileTheLogIsOff) {
    // Skipped when a settings file exists, since its contents could switch the log on.
    const std::string Ini = THostLoger::GetIniFileName();
    if (fs::exists(Ini)) {
        GTEST_SKIP() << "a settings file exists: " << Ini;
    }
    // With no settings file present, CreateHostLog without a name must leave the log off and
    // WriteLog must do nothing.
    CreateHostLog();
    EXPECT_FALSE(HostLogIsActive());
    WriteLog(nullptr, "x", 2);
    DestroyHostLog();
}
