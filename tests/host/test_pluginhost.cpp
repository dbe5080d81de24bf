// TPluginHost with real plug-in libraries loaded by the real loader: the sample plug-in and one
// fault library per row of the failure handling.

#include "host/U_PluginHost.h"

#include "krx_version.h"
#include "logging/U_LogFile.h"
#include "support/U_MainThread.h"
#include "support/ZRLibUtils.h"
#include "tests/host/PluginLibrary.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PluginHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's thread is the main thread: UnloadPlugin serves queued calls while it waits.
        DefaultMainThreadLoop().BindToCurrentThread();
        // The host log lives in the test's own folder, so LogText sees only this test's records.
        CreateHostLog(FDir.File("host.log"));
        // ASSERT in SetUp skips the test body when the log is not active.
        ASSERT_TRUE(HostLogIsActive());
    }
    // Each test starts its own log and destroys it here, so no records carry over.
    void TearDown() override { DestroyHostLog(); }

    // The settings file in FDir exists only if the test wrote it. UnloadWaitSlice is set to 5 ms.
    std::unique_ptr<TPluginHost> MakeHost(const std::string& Plugin) const {
        TPluginHostOptions options;
        options.PluginName = Plugin;
        options.SettingsFileName = FDir.File("KRXPluginHost.ini");
        options.UnloadWaitSlice = 5ms;
        return std::make_unique<TPluginHost>(options);
    }

    [[nodiscard]] std::string LogText() const {
        const std::string file = HostLogCurrentFileName();
        // No current log file gives an empty text, so Logged and RecordKind find nothing.
        return file.empty() ? std::string() : ReadWholeFile(file);
    }
    [[nodiscard]] bool Logged(std::string_view Text) const {
        return LogText().find(Text) != std::string::npos;
    }
    // The kind of the record whose text starts with Text ("Error", "Message"); empty if none.
    [[nodiscard]] std::string RecordKind(std::string_view Text) const {
        const std::string log = LogText();
        // Finds the first record with this text, then the nearest "[DataID: " before it. Nine is
        // that prefix's length, and the kind runs to the next ']', e.g. "[DataID: Error]" gives
        // "Error".
        const auto at = log.find("Value: " + std::string(Text));
        const auto kind = at == std::string::npos ? at : log.rfind("[DataID: ", at);
        if (kind == std::string::npos) {
            return {};
        }
        const auto start = kind + 9;
        return log.substr(start, log.find(']', start) - start);
    }

    // Each test gets a fresh folder.
    TTestDir FDir;
};

// ---------------------------------------------------------------------------------------------
// Failure handling: each fault library against the host's answer and its log record.

struct TFaultCase {
    const char* Fault;
    bool Loads;    // LoadPlugin's result
    bool Succeeds; // ProcessCommand's result
    // The reply starts as "stale", which is 5 bytes, so any other length shows the host rewrote
    // it.
    std::size_t ReplyLength;
    const char* LogText; // the record the failure leaves
    const char* LogKind; // and its kind
};

class PluginHostFaults : public PluginHost, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(PluginHostFaults, AnswersAndLogsEachFault) {
    const TFaultCase& c = GetParam();
    const auto host = MakeHost(TestPlugin(c.Fault));
    EXPECT_EQ(host->LoadPlugin(), c.Loads);

    // Seeding the reply lets the 0-length rows prove the host cleared it on failure.
    std::string reply = "stale";
    EXPECT_EQ(host->ProcessCommand("command", reply), c.Succeeds);
    EXPECT_EQ(reply.size(), c.ReplyLength);
    // Only the first record with the text is examined.
    EXPECT_EQ(RecordKind(c.LogText), c.LogKind) << LogText();

    host->UnloadPlugin();
    EXPECT_FALSE(host->PluginLoaded());
}

// MissingExport has two rows, so both of its records are checked. InitThrows still loads and
// serves a 12-byte reply, although its error is logged.
INSTANTIATE_TEST_SUITE_P(
    Rows, PluginHostFaults,
    ::testing::Values(
        TFaultCase{"MissingExport", false, false, 0, "Failed to load procedures from", "Error"},
        TFaultCase{"MissingExport", false, false, 0, "No executor! Library not loaded?", "Error"},
        TFaultCase{"InitThrows", true, true, 12, "Library initialization", "Error"},
        TFaultCase{"SizeZero", true, false, 0, "ProcessCommand: Error preparing reply!", "Error"},
        TFaultCase{"SizeNegative", true, false, 0, "ProcessCommand: Error preparing reply!",
                   "Error"},
        // The reply keeps the queried length, whatever the library wrote into it.
        TFaultCase{"FetchNegative", true, false, 12, "ProcessCommand: Error receiving reply!",
                   "Error"},
        TFaultCase{"ExecThrows", true, false, 0, "Processing error", "Error"},
        TFaultCase{"NoSuchLibrary", false, false, 0, "Failed to load library", "Error"}),
    [](const auto& Info) {
        // The row index keeps the names of the two MissingExport rows distinct.
        return std::string(Info.param.Fault) + "_" + std::to_string(Info.index);
    });

TEST_F(PluginHost, WithoutALibraryEveryCommandFails) {
    const auto host = MakeHost(SamplePluginPath);
    // Whatever the command, even empty, an unloaded host fails it and clears the reply.
    for (const std::string command : {"", "x", R"({"cmd":"version"})"}) {
        std::string reply = "stale";
        EXPECT_FALSE(host->ProcessCommand(command, reply));
        EXPECT_TRUE(reply.empty());
    }
    EXPECT_TRUE(Logged("No executor! Library not loaded?"));
    EXPECT_FALSE(host->PluginLoaded());
    EXPECT_EQ(host->PluginPath(), "");
    EXPECT_EQ(host->PluginVersion(), "");
}

TEST_F(PluginHost, MissingExportLeavesTheLibraryUninitialisedAndRefused) {
    // Opening the library first keeps it in memory, so its journal is still readable after the
    // host releases it.
    const TPluginLibrary journal(TestPlugin("MissingExport"));
    const auto host = MakeHost(TestPlugin("MissingExport"));
    EXPECT_FALSE(host->LoadPlugin());
    // The manager keeps the library loaded with the names it found bound.
    EXPECT_TRUE(host->PluginLoaded());
    // WS_ExecuteEx is found and bound, while WS_Execute is absent in this library.
    EXPECT_NE(host->WS_ExecuteEx(), nullptr);
    EXPECT_EQ(host->WS_Execute(), nullptr);

    std::string reply;
    EXPECT_FALSE(host->ProcessCommand("command", reply));
    host->UnloadPlugin();
    EXPECT_EQ(journal.Journal(), ""); // neither initialised, nor run, nor shut down
    // After the unload, the binding the host kept is cleared.
    EXPECT_EQ(host->WS_ExecuteEx(), nullptr);
}

TEST_F(PluginHost, InitialisesOnceBeforeCommandsAndShutsDownBeforeTheUnload) {
    const TPluginLibrary journal(TestPlugin("Recorder"));
    // Clears the journal, so the checks below see only this test's calls.
    journal.ClearJournal();
    const auto host = MakeHost(TestPlugin("Recorder"));
    ASSERT_TRUE(host->LoadPlugin());
    // Initialisation runs once, during LoadPlugin, before any command.
    EXPECT_EQ(journal.Journal(), "init\n");
    std::string reply;
    EXPECT_TRUE(host->ProcessCommand("a", reply));
    host->UnloadPlugin();
    const std::string text = journal.Journal();
    // "shutdown\n" is 9 bytes, so it must be the journal's last entry.
    EXPECT_EQ(text.rfind("shutdown\n"), text.size() - 9) << text;
    EXPECT_EQ(text.find("WS_Execute\n"), std::string::npos) << "WS_Execute is never called";
}

// ---------------------------------------------------------------------------------------------
// The bytes across the interface.

TEST_F(PluginHost, PassesTheCommandWithItsZeroByteAndTakesTheReplyByteForByte) {
    struct TCase {
        std::string Command;
        const char* QueryLine;
        const char* FetchLine;
    };
    // The recorder replies with every command byte it was given, the terminating zero included.
    const TCase cases[] = {
        {"", "mode=1 size=1 reply=null in=0 cmd=00",
         "mode=2 size=1 reply=buffer in=1 cmd=00 tail=0"},
        {"ab", "mode=1 size=3 reply=null in=0 cmd=616200",
         "mode=2 size=3 reply=buffer in=3 cmd=616200 tail=0"},
        {std::string("a\0b", 3), "mode=1 size=4 reply=null in=0 cmd=61006200",
         "mode=2 size=4 reply=buffer in=4 cmd=61006200 tail=0"},
        {"\xff\xfe", "mode=1 size=3 reply=null in=0 cmd=fffe00",
         "mode=2 size=3 reply=buffer in=3 cmd=fffe00 tail=0"},
    };
    // Opened by the test, so the journal stays readable across the host's calls.
    const TPluginLibrary journal(TestPlugin("Recorder"));
    const auto host = MakeHost(TestPlugin("Recorder"));
    ASSERT_TRUE(host->LoadPlugin());
    for (const TCase& c : cases) {
        // Cleared for each case, so the journal holds only this command's two calls.
        journal.ClearJournal();
        std::string reply;
        EXPECT_TRUE(host->ProcessCommand(c.Command, reply));
        // Size is the command's length plus its terminating zero: "ab" gives size=3, and the
        // embedded zero in "a\0b" still counts, giving 4. The first call passes a null reply to
        // ask for the size; the second passes a buffer of that size.
        EXPECT_EQ(reply, c.Command + std::string(1, '\0'));
        EXPECT_EQ(journal.Journal(), std::string(c.QueryLine) + "\n" + c.FetchLine + "\n");
    }
    host->UnloadPlugin();
}

TEST_F(PluginHost, AReplyWithZeroBytesArrivesWhole) {
    const auto host = MakeHost(TestPlugin("ZeroBytes"));
    ASSERT_TRUE(host->LoadPlugin());
    std::string reply;
    EXPECT_TRUE(host->ProcessCommand("x", reply));
    // All six bytes, zeros included, arrive; nothing stops at the first zero.
    EXPECT_EQ(reply, std::string("\0A\0\0B\0", 6));
    EXPECT_EQ(RecordKind("Command processed."), "Message");
    host->UnloadPlugin();
}

// ---------------------------------------------------------------------------------------------
// Load, unload, reload with the sample plug-in.

TEST_F(PluginHost, LoadsRunsUnloadsAndLoadsAgain) {
    const auto host = MakeHost(SamplePluginPath);
    // Two rounds show that an unloaded library can be loaded and run again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(host->LoadPlugin());
        EXPECT_TRUE(host->PluginLoaded());
        EXPECT_EQ(host->PluginPath(), SamplePluginPath);
        EXPECT_EQ(host->PluginVersion(), KRX_VERSION_TEXT);
        std::string reply;
        EXPECT_TRUE(host->ProcessCommand(R"({"cmd":"echo","data":[1,{"a":"b"}]})", reply));
        EXPECT_EQ(reply, R"({"data":[1,{"a":"b"}],"ok":true})");

        host->UnloadPlugin();
        EXPECT_FALSE(host->PluginLoaded());
        EXPECT_EQ(host->PluginPath(), "");
        // Really gone from the process, so the next load starts the library afresh.
        EXPECT_EQ(krx::platform::LoadedModulePathByName(PluginFileName), "");
        EXPECT_EQ(host->WS_Initialize(), nullptr);
        EXPECT_EQ(host->WS_Execute(), nullptr);
        EXPECT_EQ(host->WS_ExecuteEx(), nullptr);
        EXPECT_EQ(host->WS_Shutdown(), nullptr);
        // Once unloaded, commands fail until the next LoadPlugin.
        EXPECT_FALSE(host->ProcessCommand(R"({"cmd":"version"})", reply));
    }
    EXPECT_EQ(RecordKind(std::string("Library version: ") + KRX_VERSION_TEXT), "Message");
    EXPECT_EQ(RecordKind("Library loaded: libnpKRXPlugin.so"), "Message");
    EXPECT_EQ(RecordKind("Unloaded library libnpKRXPlugin.so"), "Message");
}

TEST_F(PluginHost, ACommandFailureOfThePluginIsStillADeliveredReply) {
    const auto host = MakeHost(SamplePluginPath);
    ASSERT_TRUE(host->LoadPlugin());
    std::string reply;
    // The plug-in's error reply still counts as delivered, so ProcessCommand returns true.
    EXPECT_TRUE(host->ProcessCommand("", reply));
    EXPECT_EQ(reply, R"({"error":"Command is not valid JSON","ok":false})");
    host->UnloadPlugin();
}

TEST_F(PluginHost, DestroyingALoadedHostUnloadsTheLibrary) {
    const TPluginLibrary journal(TestPlugin("Recorder"));
    journal.ClearJournal();
    {
        // The host is destroyed at the end of this scope while the library is still loaded.
        const auto host = MakeHost(TestPlugin("Recorder"));
        ASSERT_TRUE(host->LoadPlugin());
    }
    EXPECT_EQ(LibManager().Libraries().FindByName("libnpKRXPlugin.so"), nullptr);
    // Destruction runs the shutdown exactly once after the init.
    EXPECT_EQ(journal.Journal(), "init\nshutdown\n");
}

// ---------------------------------------------------------------------------------------------
// Commands on several threads.

TEST_F(PluginHost, CommandsRunInParallel) {
    const TPluginLibrary journal(TestPlugin("Slow"));
    journal.ClearJournal();
    const auto host = MakeHost(TestPlugin("Slow"));
    ASSERT_TRUE(host->LoadPlugin());

    const auto start = Clock::now();
    auto run = [&] {
        std::string reply;
        // Each command sleeps 500 ms.
        return host->ProcessCommand("500", reply) && reply == "slept 500";
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Two 500 ms commands one after the other would need 1000 ms, so finishing under 900 ms shows
    // overlap.
    EXPECT_LT(Clock::now() - start, 900ms);
    // "running=2" means both commands were inside the library at once.
    EXPECT_NE(journal.Journal().find("running=2"), std::string::npos) << journal.Journal();
    host->UnloadPlugin();
}

TEST_F(PluginHost, UnloadWaitsForRunningCommandsAndRefusesNewOnes) {
    const TPluginLibrary journal(TestPlugin("Slow"));
    journal.ClearJournal();
    const auto host = MakeHost(TestPlugin("Slow"));
    ASSERT_TRUE(host->LoadPlugin());

    std::string runningReply;
    auto running =
        std::async(std::launch::async, [&] { return host->ProcessCommand("300", runningReply); });
    // Busy-waits until the command is counted, so the unload starts while it runs.
    while (host->RunningCommands() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // A command that arrives while the unload waits: queued to the main thread, which runs it
    // during the wait, so the wait is also seen to serve queued calls.
    std::atomic<int> lateResult{-1};
    // The queued call can run only while UnloadPlugin waits on this thread, and there it must be
    // refused (0).
    ASSERT_TRUE(QueueOnMainThread([&] {
        std::string reply;
        lateResult = host->ProcessCommand("1", reply) ? 1 : 0;
    }));

    host->UnloadPlugin();
    EXPECT_TRUE(running.get());
    EXPECT_EQ(runningReply, "slept 300");
    EXPECT_EQ(lateResult.load(), 0);
    // The journal shows the late command never reached the library, and the shutdown comes after
    // the running command ended.
    EXPECT_EQ(journal.Journal(), "init\nbegin 300 running=1\nend 300\nshutdown\n");
    EXPECT_FALSE(host->PluginLoaded());
}

TEST_F(PluginHost, ManyThreadsThroughTheSamplePlugin) {
    const auto host = MakeHost(SamplePluginPath);
    ASSERT_TRUE(host->LoadPlugin());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Values are unique per command, e.g. thread 3, iteration 7 gives 3007, so a reply
                // delivered to the wrong thread fails the comparison.
                const std::string data = std::to_string(t * 1000 + i);
                std::string reply;
                if (!host->ProcessCommand(R"({"cmd":"echo","data":)" + data + "}", reply) ||
                    reply != R"({"data":)" + data + R"(,"ok":true})") {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    host->UnloadPlugin();
}

// ---------------------------------------------------------------------------------------------
// Construction and the unit's helpers.

TEST_F(PluginHost, ConstructorLoadsTheSettingsFile) {
    // The settings file uses CRLF line ends and holds a Server and a Log section.
    FDir.Write("KRXPluginHost.ini", "[Server]\r\nIdleTime=42\r\n[Log]\r\nFileName=x.log\r\n");
    const auto host = MakeHost(SamplePluginPath);
    EXPECT_EQ(host->Settings().IdleTime(), 42);
    EXPECT_EQ(host->Settings().LogFileName(), "x.log");
    // LastConnect is 0 before any command.
    EXPECT_EQ(host->LastConnect(), 0.0);
}

TEST(PluginHostHelpers, ChangeFileExt) {
    struct TCase {
        const char* FileName;
        const char* Ext;
        const char* Expected;
    };
    // An extension without a dot gets one, and an empty one removes the old extension. Only the
    // last extension changes. A dot in a folder name is ignored, whichever separator the path
    // uses.
    const TCase cases[] = {
        {"/opt/krx/KRXPluginHost", ".ini", "/opt/krx/KRXPluginHost.ini"},
        {"/opt/krx/KRXPluginHost", "ini", "/opt/krx/KRXPluginHost.ini"},
        {"C:\\krx\\KRXPluginHost.exe", ".ini", "C:\\krx\\KRXPluginHost.ini"},
        {"KRXPluginHost.exe", "log", "KRXPluginHost.log"},
        {"KRXPluginHost.exe", "", "KRXPluginHost"},
        {"archive.tar.gz", ".zip", "archive.tar.zip"},
        // A dot in a folder name is not an extension.
        {"/opt/krx.d/KRXPluginHost", ".ini", "/opt/krx.d/KRXPluginHost.ini"},
        {"C:\\krx.d\\host", "", "C:\\krx.d\\host"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ChangeFileExt(c.FileName, c.Ext), c.Expected) << c.FileName << " " << c.Ext;
    }
}

// The test binary is test_host, its path is absolute and exists, and its folder ends with '/', so
// folder plus file name gives the path back.
TEST(PluginHostHelpers, ExecutablePaths) {
    const std::string path = ExePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(ExeFileName(), "test_host");
    EXPECT_EQ(ExeFolder() + ExeFileName(), path);
    EXPECT_EQ(ExeFolder().back(), '/');
    EXPECT_EQ(LogsFolder(), ExeFolder() + "Logs");
    // With true the full path is used; with false only the bare file name.
    EXPECT_EQ(ExeSiblingFile(".ini", true), path + ".ini");
    EXPECT_EQ(ExeSiblingFile("ini", false), "test_host.ini");
    EXPECT_EQ(PluginFileName, "libnpKRXPlugin.so");
}

} // namespace
