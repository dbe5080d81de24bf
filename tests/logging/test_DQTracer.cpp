/*
 * Tests the trace writer's text formatting, its file header, its record layout, and how it behaves
 * when writing fails. Most tests pass through StartSync, so each WriteRecord reaches the file
 * before it returns and the file can be read back at once. TFixedClock pins every timestamp to
 * ExampleTime, which lets whole files be compared byte for byte, and TTempDir gives each test its
 * own folder. The error-file tests put a plain file where the log folder should be, so creating
 * the directory fails and the tracer must switch off and note the failure only once.
 */
#include "logging/DQTracer.h"

#include "LogTestUtils.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

using namespace logtest;

namespace {

// The byte-order mark at the start of every created file; the version block found at offset 3 in
// later tests sits right after it.
const std::string BOM(Utf8Bom);

// The tracer with the made-up identity of the example version block.
class TExampleTracer : public TPluginDQTracer {
public:
    // Fixed identity fields replace the ones read from the running module, so the header and its
    // length of 233 bytes are the same on every machine.
    TExampleTracer() : TPluginDQTracer("KRXPluginTracer", "4194304") {
        FFullName = "C:\\Program Files\\Host\\host.exe";
        FVersion = "1.0.0.0";
        FBuildTime = "2020.05.06 10:11:12";
        FOSVersion = "Windows 10 Build 19045 64-bit";
    }
};

// Synchronous mode makes each WriteRecord write before it returns, and the empty SleepFunction
// makes the tracer's pauses between attempts instant. Activating last means the tracer is fully
// set up before any record is accepted.
void StartSync(TDQTracer& Tracer, const std::string& Name) {
    Tracer.SetSynchronous(true);
    Tracer.SetFileName(Name);
    Tracer.SleepFunction = [](std::int32_t) {};
    Tracer.SetActive(true);
}

} // namespace

TEST(DQTracerFormat, FormatNameValue) {
    struct TCase {
        const char* Name;
        const char* Value;
        const char* Indent;
        const char* Expected;
    };
    // When the value holds a CRLF, the output becomes Name:#<indent length>\<byte count>, then
    // CRLF, then the value with the indent at the start of each line. For "a\r\nb" with indent " "
    // that is " a\r\n b", 6 bytes. A trailing CRLF gets no indent after it, so " x: 1\r\n" is 7
    // bytes. The last case counts the two escaped bytes plus the indent and the CRLF: 2 + 2 + 2 =
    // 6.
    const TCase Cases[] = {
        {"Value", "a", "", "Value: a"},
        {"Value", "", "", "Value: "},
        {"Value", "a\r\nb", "", "Value:#0\\4\r\na\r\nb"},
        {"Value", "a\r\nb", " ", "Value:#1\\6\r\n a\r\n b"},
        {"Params", "x: 1\r\n", " ", "Params:#1\\7\r\n x: 1\r\n"},
        {"Value", "a\nb", " ", "Value: a\nb"}, // a bare LF is not a line break here
        {"P", "\xD0\xB9\r\n", "  ", "P:#2\\6\r\n  \xD0\xB9\r\n"}, // the length counts bytes
    };
    for (const auto& Case : Cases) {
        // Streaming Case.Value names the failing case in the test output.
        EXPECT_EQ(TDQTracer::FormatNameValue(Case.Name, Case.Value, Case.Indent), Case.Expected)
            << Case.Value;
    }
}

TEST(DQTracerFormat, FormatTimeHasMillisecondsAndZeroPadding) {
    // Milliseconds follow the seconds after a colon, and every field is zero padded, so 6 ms
    // becomes 006.
    EXPECT_EQ(TDQTracer::FormatTime(ExampleTime()), "[2024.01.31 12:34:56:789]");
    EXPECT_EQ(TDQTracer::FormatTime(EncodeDateTime(2024, 1, 2, 3, 4, 5, 6)),
              "[2024.01.02 03:04:05:006]");
}

TEST(DQTracerHeader, TheExampleVersionBlockByteForByte) {
    TTempDir Dir;
    TFixedClock Clock(ExampleTime());
    TExampleTracer Tracer;
    StartSync(Tracer, Dir / "host.log");
    Tracer.WriteRecord("record\r\n", {}, 0);
    EXPECT_EQ(ReadFile(Dir / "host.log"),
              BOM + "[2024.01.31 12:34:56:789]VersionInfo\\233\r\n"
                    "KRXPluginTracer:\r\n"
                    "  LogType:      KRXPluginTracer\r\n"
                    "  Full name:    C:\\Program Files\\Host\\host.exe\r\n"
                    "  Version:      1.0.0.0\r\n"
                    "  Build time:   2020.05.06 10:11:12\r\n"
                    "  ID:           4194304\r\n"
                    "  OS Version:   Windows 10 Build 19045 64-bit\r\n"
                    "record\r\n");
}

TEST(DQTracerHeader, TheIdentityIsTheProgramModule) {
    // The base tracer reads its identity from the running module and system. The build time is
    // checked only by its shape, since its value depends on the build.
    TPluginDQTracer Tracer("", "42");
    EXPECT_EQ(Tracer.FullName(), FullLibName());
    EXPECT_EQ(Tracer.Version(), GetFileVersion(FullLibName()));
    EXPECT_TRUE(
        std::regex_match(Tracer.BuildTime(), std::regex(R"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d)")))
        << Tracer.BuildTime();
    EXPECT_EQ(Tracer.OSVersion(), OSDescription());
    // An empty log type leaves the first header line with ":" alone.
    EXPECT_EQ(Tracer.GetHeader(), ":\r\n"
                                  "  LogType:      \r\n"
                                  "  Full name:    " +
                                      Tracer.FullName() +
                                      "\r\n"
                                      "  Version:      " +
                                      Tracer.Version() +
                                      "\r\n"
                                      "  Build time:   " +
                                      Tracer.BuildTime() +
                                      "\r\n"
                                      "  ID:           42\r\n"
                                      "  OS Version:   " +
                                      Tracer.OSVersion() + "\r\n");
}

TEST(DQTracerRecord, HeadAloneOrHeadBodyAndLineEnd) {
    TTempDir Dir;
    TDQTracer Tracer("T", "1");
    // With no file-created callback, no version block is written. The BOM still is, so the file
    // holds the mark followed only by the records.
    Tracer.OnFileCreated = nullptr; // records only
    StartSync(Tracer, Dir / "a.log");
    Tracer.WriteRecord("head1\r\n", {}, 0);
    // A head and a body are joined and closed with a CRLF; an empty head leaves the body alone on
    // its line.
    Tracer.WriteRecord("head2:", "body", 4);
    Tracer.WriteRecord("", "only", 4);
    Tracer.WriteRecord("h3:", "ab", 10); // a length beyond the body never reads past it
    EXPECT_EQ(ReadFile(Dir / "a.log"), BOM + "head1\r\nhead2:body\r\nonly\r\nh3:ab\r\n");
}

TEST(DQTracerRecord, AnInactiveTracerWritesNothing) {
    TTempDir Dir;
    TDQTracer Tracer("T", "1");
    Tracer.SetSynchronous(true);
    Tracer.SetFileName(Dir / "a.log");
    // Without SetActive the record is dropped before it is queued: PendingSize stays 0 and the
    // file is never created.
    Tracer.WriteRecord("head\r\n", "body", 4);
    EXPECT_EQ(Tracer.PendingSize(), 0);
    EXPECT_FALSE(fs::exists(Dir / "a.log"));
}

TEST(DQTracerRecord, TheVersionBlockComesOncePerCreatedFile) {
    TTempDir Dir;
    TFixedClock Clock(ExampleTime());
    {
        TExampleTracer Tracer;
        StartSync(Tracer, Dir / "a.log");
        Tracer.WriteRecord("r1\r\n", {}, 0);
        Tracer.WriteRecord("r2\r\n", {}, 0);
    }
    const std::string First = ReadFile(Dir / "a.log");
    const std::string Block = "[2024.01.31 12:34:56:789]VersionInfo\\233\r\n";
    // Offset 3 is just past the BOM. Searching again from 4 must find no second block, and the
    // last 8 bytes must be both records in order.
    EXPECT_EQ(First.find(Block), 3U);
    EXPECT_EQ(First.find(Block, 4), std::string::npos);
    EXPECT_EQ(First.substr(First.size() - 8), "r1\r\nr2\r\n");

    // The next run finds a.log holding records: it is left alone, a_1.log gets its own block.
    {
        TExampleTracer Tracer;
        StartSync(Tracer, Dir / "a.log");
        Tracer.WriteRecord("r3\r\n", {}, 0);
    }
    // a.log is unchanged byte for byte, so the second run neither appended to it nor rewrote it.
    EXPECT_EQ(ReadFile(Dir / "a.log"), First);
    const std::string Second = ReadFile(Dir / "a_1.log");
    EXPECT_EQ(Second.find(Block), 3U);
    EXPECT_EQ(Second.substr(Second.size() - 4), "r3\r\n");
}

TEST(DQTracerErrorFile, AFailedWriteIsNotedOnceAndTheTracerSwitchesOff) {
    TTempDir Dir;
    TFixedClock Clock(ExampleTime());
    // A plain file named blocker makes the log folder impossible to create, so the first write
    // fails.
    WriteFile(Dir / "blocker", "file");
    TPluginDQTracer Tracer("T", "1");
    // Error notes go to ErrorFolder/<class name>/Error.log, here under the test folder rather than
    // the system temporary folder.
    Tracer.ErrorFolder = Dir / "tmp/KRX";
    const std::string LogName = Dir / "blocker/host.log";
    StartSync(Tracer, LogName);
    Tracer.WriteRecord("lost\r\n", {}, 0);
    // One failed record is enough to switch the tracer off.
    EXPECT_FALSE(Tracer.Active());

    EXPECT_EQ(Tracer.ErrorFileName(), Dir / "tmp/KRX/TPluginDQTracer/Error.log");
    const std::string Line = ReadFile(Tracer.ErrorFileName());
    const std::string Prefix = "[2024.01.31 12:34:56:789]->Error write to file \"" + LogName +
                               "\" : Error create directory \"" + (Dir / "blocker") + "\" : ";
    // rfind(Prefix, 0) == 0 checks that the line starts with the prefix. The rest is the system's
    // error text, which varies, so only that it is there and that a single CRLF closes it are
    // checked.
    EXPECT_EQ(Line.rfind(Prefix, 0), 0U) << Line;
    ASSERT_GT(Line.size(), Prefix.size() + 2);
    EXPECT_EQ(Line.substr(Line.size() - 2), "\r\n");
    EXPECT_EQ(Line.find("\r\n"), Line.size() - 2); // one line

    Tracer.WriteRecord("later\r\n", {}, 0); // switched off: nothing more anywhere
    EXPECT_EQ(ReadFile(Tracer.ErrorFileName()), Line);
}

// A second thread that passed the active check and waits for the lock while the first thread's
// write fails for good: once it gets the lock the tracer is off, and it must not try the file
// (with its pauses) and note the failure a second time.
TEST(DQTracerErrorFile, AWriterWaitingForTheLockDuringTheFailureWritesNothing) {
    // Lock sets Waiting only for threads other than the one that built the tracer, so the first
    // writer can tell when the second is blocked on the lock.
    class TWatchedTracer : public TPluginDQTracer {
    public:
        TWatchedTracer() : TPluginDQTracer("T", "1") {}
        void Lock() override {
            if (std::this_thread::get_id() != FOwner) {
                Waiting = true;
            }
            TPluginDQTracer::Lock();
        }
        std::atomic<bool> Waiting{false};

    private:
        const std::thread::id FOwner = std::this_thread::get_id();
    };

    TTempDir Dir;
    WriteFile(Dir / "blocker", "file");
    TWatchedTracer Tracer;
    Tracer.ErrorFolder = Dir / "tmp";
    StartSync(Tracer, Dir / "blocker/host.log");
    std::atomic<int> Pauses{0};
    std::thread Second;
    // The failing write's first pause starts the second writer and holds the first one until the
    // second is blocked in Lock. By then the second has already passed its active check.
    Tracer.SleepFunction = [&](std::int32_t) {
        if (Pauses++ == 0) {
            Second = std::thread([&] { Tracer.WriteRecord("second\r\n", {}, 0); });
            ASSERT_TRUE(WaitUntil([&] { return Tracer.Waiting.load(); }));
        }
    };
    Tracer.WriteRecord("first\r\n", {}, 0);
    Second.join();
    EXPECT_FALSE(Tracer.Active());
    // Four pauses in all means only the first writer retried the file. A second writer retrying
    // would add more pauses, and a second note would add a second line.
    EXPECT_EQ(Pauses.load(), 4);
    const std::string Errors = ReadFile(Tracer.ErrorFileName());
    EXPECT_EQ(Errors.find("\r\n"), Errors.size() - 2) << Errors; // one line only
}

TEST(DQTracerErrorFile, AnErrorFolderThatCannotBeCreatedIsGivenUpSilently) {
    TTempDir Dir;
    WriteFile(Dir / "blocker", "file");
    TDQTracer Tracer("T", "1");
    // ErrorFolder is itself a file, so the class folder under it cannot be made. WriteErrorFile
    // must return without throwing and leave that file untouched.
    Tracer.ErrorFolder = Dir / "blocker";
    Tracer.WriteErrorFile(Tracer, EZRLoger("x"));
    EXPECT_EQ(ReadFile(Dir / "blocker"), "file");
}

TEST(DQTracerErrorFile, TheDefaultFolderIsKrxUnderTheTemporaryFolder) {
    TPluginDQTracer Tracer("T", "1");
    // ExpandTemplate expands %Temp%, and the tracer's class name becomes the folder under KRX.
    EXPECT_EQ(Tracer.ErrorFileName(), ExpandTemplate("%Temp%") + "/KRX/TPluginDQTracer/Error.log");
}

TEST(DQTracerErrorFile, ALinkPlantedInTheSharedTemporaryFolderIsNotFollowed) {
    TTempDir Dir;
    WriteFile(Dir / "victim", "precious");
    struct TCase {
        const char* What;
        std::string Link;   // where the link is planted
        std::string Target; // what it points at
    };
    // Each case plants one link at a different level of the error path, in its own tmpN folder.
    // Index follows the order of Cases, so tmp1 belongs to the first case.
    fs::create_directories(Dir / "elsewhere/TPluginDQTracer");
    const TCase Cases[] = {
        {"the error file", Dir / "tmp1/KRX/TPluginDQTracer/Error.log", Dir / "victim"},
        {"the class folder", Dir / "tmp2/KRX/TPluginDQTracer", Dir / "elsewhere/TPluginDQTracer"},
        {"the KRX folder", Dir / "tmp3/KRX", Dir / "elsewhere"},
    };
    int Index = 0;
    for (const auto& Case : Cases) {
        fs::create_directories(fs::path(Case.Link).parent_path());
        fs::create_symlink(Case.Target, Case.Link);
        TPluginDQTracer Tracer("T", "1");
        Tracer.ErrorFolder = Dir / ("tmp" + std::to_string(++Index) + "/KRX");
        Tracer.WriteErrorFile(Tracer, EZRLoger("x"));
        // Following any of the links would either overwrite victim or create Error.log under
        // elsewhere.
        EXPECT_EQ(ReadFile(Dir / "victim"), "precious") << Case.What;
        EXPECT_FALSE(fs::exists(Dir / "elsewhere/TPluginDQTracer/Error.log")) << Case.What;
    }
}
