/*
 * Checks TSingleInstance in a private temporary folder. The first Start for a name runs, and
 * through its handler it receives the argument lists of later Starts, which hand over instead of
 * running. Cases cover exact arguments, separate names, Stop, leftover and missing socket files,
 * folder permissions, path characters in the key, and a start while the running instance is
 * ending.
 */
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using krx::platform::TSingleInstance;
using TResult = TSingleInstance::TStartResult;
namespace fs = std::filesystem;

namespace {

// A private folder per case, short enough for a local socket path.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device Rd;
        Folder = fs::temp_directory_path() / ("krxsi-" + std::to_string(Rd()));
        fs::create_directory(Folder);
        // The folder is open only to its owner; a folder that group or others may read makes Start
        // fail, as FolderOpenToOthersIsRefused shows.
        fs::permissions(Folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { fs::remove_all(Folder); }

    // Collects what the running instance receives (on its receiver thread).
    struct TInbox {
        std::mutex Lock;
        std::condition_variable Arrived;
        std::vector<std::vector<std::string>> Lists;

        // Called on the receiver thread; each hand-over appends one list under the lock and wakes
        // WaitFor.
        TSingleInstance::TArgumentsHandler Handler() {
            return [this](std::vector<std::string> Args) {
                std::lock_guard Guard(Lock);
                Lists.push_back(std::move(Args));
                Arrived.notify_all();
            };
        }
        bool WaitFor(std::size_t Count) {
            std::unique_lock Guard(Lock);
            // True once at least Count lists have arrived, false after 5 seconds without them.
            return Arrived.wait_for(Guard, 5s, [&] { return Lists.size() >= Count; });
        }
    };

    fs::path Folder;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirArgumentsToTheRunningInstance) {
    TInbox Inbox;
    TSingleInstance First("KRXPluginHost", Folder.string());
    ASSERT_EQ(First.Start({}, Inbox.Handler()), TResult::sirRunning) << First.ErrorText();

    // Arguments arrive exactly, whatever they hold; an empty list is a hand-over too.
    const std::vector<std::vector<std::string>> Cases = {
        {"exit"},
        {},
        {"", "two words", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "a=b;c"},
        {std::string(20000, 'x')},
    };
    for (const auto& Args : Cases) {
        TSingleInstance Later("KRXPluginHost", Folder.string());
        // A later start needs no handler, and each one is a separate hand-over.
        EXPECT_EQ(Later.Start(Args, nullptr), TResult::sirHandedOver) << Later.ErrorText();
    }
    ASSERT_TRUE(Inbox.WaitFor(Cases.size()));
    std::lock_guard Guard(Inbox.Lock);
    // The lists arrive in the order the later starts ran, each exactly as given.
    EXPECT_EQ(Inbox.Lists, Cases);
}

TEST_F(SingleInstanceTest, DifferentExecutableNamesAreDifferentInstances) {
    TSingleInstance A("KRXPluginHost", Folder.string());
    TSingleInstance B("OtherHost", Folder.string());
    EXPECT_EQ(A.Start({}, nullptr), TResult::sirRunning);
    EXPECT_EQ(B.Start({}, nullptr), TResult::sirRunning);
    EXPECT_NE(A.SocketPath(), B.SocketPath());
}

TEST_F(SingleInstanceTest, AStoppedInstanceLetsTheNextStartRun) {
    {
        TSingleInstance First("KRXPluginHost", Folder.string());
        ASSERT_EQ(First.Start({}, nullptr), TResult::sirRunning);
        First.Stop();
        First.Stop(); // repeating is harmless
        // Stop removes the socket file, so nothing is left for the next start to find.
        EXPECT_FALSE(fs::exists(First.SocketPath()));
    }
    TSingleInstance Next("KRXPluginHost", Folder.string());
    EXPECT_EQ(Next.Start({}, nullptr), TResult::sirRunning);
}

// A killed instance leaves its socket file; nobody holds the lock any more, so the next start
// removes the leftover and runs instead of handing over to nobody.
TEST_F(SingleInstanceTest, LeftoverSocketFileDoesNotBlockTheNextStart) {
    TInbox Inbox;
    const fs::path Leftover = Folder / "KRXPluginHost.sock";
    // A plain file takes the socket's place, as a killed instance would leave it.
    std::ofstream(Leftover) << "stale";
    TSingleInstance Next("KRXPluginHost", Folder.string());
    ASSERT_EQ(Next.Start({}, Inbox.Handler()), TResult::sirRunning) << Next.ErrorText();
    TSingleInstance Later("KRXPluginHost", Folder.string());
    EXPECT_EQ(Later.Start({"again"}, nullptr), TResult::sirHandedOver) << Later.ErrorText();
    EXPECT_TRUE(Inbox.WaitFor(1));
}

TEST_F(SingleInstanceTest, RunningInstanceWithoutSocketIsReportedAfterTheWait) {
    TSingleInstance First("KRXPluginHost", Folder.string());
    ASSERT_EQ(First.Start({}, nullptr), TResult::sirRunning);
    // The lock stays held but no socket answers, so the later start can neither run nor hand over.
    fs::remove(First.SocketPath());
    TSingleInstance Later("KRXPluginHost", Folder.string());
    Later.SetTimeouts(200ms, 200ms);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Later.Start({"exit"}, nullptr), TResult::sirOtherFailed);
    // The shortened timeouts keep the wait well under 3 seconds, and the failure comes with a
    // reason.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 3s);
    EXPECT_FALSE(Later.ErrorText().empty());
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsRefused) {
    fs::permissions(Folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    TSingleInstance Instance("KRXPluginHost", Folder.string());
    EXPECT_EQ(Instance.Start({}, nullptr), TResult::sirFailed);
    // The start is refused before the lock file is made.
    EXPECT_FALSE(fs::exists(Folder / "KRXPluginHost.lock"));
}

TEST_F(SingleInstanceTest, MissingFolderIsCreatedPrivate) {
    const fs::path Inner = Folder / "run";
    TSingleInstance Instance("KRXPluginHost", Inner.string());
    ASSERT_EQ(Instance.Start({}, nullptr), TResult::sirRunning) << Instance.ErrorText();
    // A folder the instance creates gets owner-only permissions, nothing more.
    EXPECT_EQ(fs::status(Inner).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SingleInstanceTest, KeyWithPathCharactersStaysInsideTheFolder) {
    TSingleInstance Instance("../evil/name", Folder.string());
    ASSERT_EQ(Instance.Start({}, nullptr), TResult::sirRunning) << Instance.ErrorText();
    // Path characters in the key do not move the socket out of Folder.
    EXPECT_EQ(fs::path(Instance.SocketPath()).parent_path(), Folder);
}

} // namespace

namespace {

// An instance on its way out takes no more hand-overs; the later start waits for its lock and
// then runs itself instead of handing its arguments to nobody.
TEST_F(SingleInstanceTest, StartDuringTheEndOfTheRunningInstanceWaitsAndThenRuns) {
    TInbox Inbox;
    TSingleInstance First("KRXPluginHost", Folder.string());
    ASSERT_EQ(First.Start({}, Inbox.Handler()), TResult::sirRunning);
    // First stops taking hand-overs while still holding the instance.
    First.StopReceiving();

    TResult LaterResult = TResult::sirFailed;
    TSingleInstance Later("KRXPluginHost", Folder.string());
    Later.SetTimeouts(1000ms, 10s);
    std::thread Starter([&] { LaterResult = Later.Start({"late"}, nullptr); });
    // Gives Later time to find the lock held and begin waiting before First ends.
    std::this_thread::sleep_for(200ms);
    First.Stop();
    Starter.join();
    EXPECT_EQ(LaterResult, TResult::sirRunning) << Later.ErrorText();
    std::lock_guard Guard(Inbox.Lock);
    // "late" never reached First, whose receiving had already stopped.
    EXPECT_TRUE(Inbox.Lists.empty());
}

} // namespace
