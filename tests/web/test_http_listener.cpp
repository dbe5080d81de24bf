// The listener: set-up on the loopback address, accepting, stopping, a port that is taken, a
// restart on the same port, parallel clients, and the connection threads' clean-up at the end.

#include "test_http_support.h"

#include "settings/U_Settings.h"

#include <gmock/gmock.h>

#include <atomic>
#include <vector>

using namespace httptest;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

namespace {

// Clears the headers and returns "ok:" followed by the body, so the tests can tell which request
// body reached the handler.
void OkHandler(std::string_view, std::string_view, std::string_view Data, THeaderList& AHeaders,
               std::string& AReply, int& AResult) {
    AHeaders.clear();
    AReply = "ok:" + std::string(Data);
    AResult = 200;
}

// Module start and end around each test, the handler above on "GET /" and "POST /".
class HttpListener : public ::testing::Test {
protected:
    // Only the module and handler are set up here; each test creates its own listener with the
    // port and waits it needs.
    void SetUp() override {
        WebServerModuleStart();
        RegisterHandler({"GET", "POST"}, OkHandler);
    }
    void TearDown() override {
        WebServerModuleEnd();
        // The module is ended first; connection threads that free themselves may still be
        // finishing.
        EXPECT_TRUE(WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    }

    // With port 0, a free port is chosen and BoundPort reports it. The result of WaitUntilReady is
    // ignored here, so the tests check Listening or BoundPort themselves.
    static std::unique_ptr<ThttpDaemon> Listen(int Port, THttpTimeouts Timeouts = ShortTimeouts,
                                               TNotifyEvent OnConnect = nullptr) {
        auto daemon = ThttpDaemon::Create(Port, nullptr, std::move(OnConnect), Timeouts);
        daemon->WaitUntilReady(5s);
        return daemon;
    }

    static std::string Get(int Port) { return Request(Port, "GET / HTTP/1.0\r\n\r\n"); }
    static std::string Request(int Port, std::string_view Bytes) {
        TClient client(Port);
        client.Send(Bytes);
        return client.ReadAll().Reply;
    }
    static bool Connectable(int Port) {
        int code = 0;
        return krx::platform::ConnectTcp("127.0.0.1", Port, code).Valid();
    }
};

// A listener whose hand-over fails: the exception must end the listener, logged, not escape.
class TBrokenDaemon : public ThttpDaemon {
public:
    using ThttpDaemon::ThttpDaemon;
    // Stop is called while the overriding CreateConnectionThread still exists, so the listener
    // ends before this object's part of it is destroyed.
    ~TBrokenDaemon() override { Stop(); }

protected:
    // Throws for every accepted connection, so the first client ends the listener.
    void CreateConnectionThread(krx::platform::TSocket) override {
        throw Exception("no thread for this connection");
    }
};

} // namespace

// Three sequential connections must raise OnConnect exactly three times, once per accepted
// connection.
TEST_F(HttpListener, ListensOnLoopbackServesAndRaisesOnConnectPerConnection) {
    std::atomic<int> connects{0};
    auto daemon = Listen(0, ShortTimeouts, [&] { ++connects; });
    ASSERT_TRUE(daemon->Listening());
    const int port = daemon->BoundPort();
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(Get(port), HasSubstr("ok:"));
    }
    EXPECT_EQ(connects.load(), 3);
}

TEST_F(HttpListener, PortComesFromTheDaemonSettingsAtSetUp) {
    // The probe listener is used only to find a free port. It is released before the
    // settings-based daemon binds that same port.
    auto probe = Listen(0);
    const int port = probe->BoundPort();
    probe.reset();
    TDaemonSettings settings;
    settings.SetPort(port);
    auto daemon = ThttpDaemon::Create(settings, nullptr, ShortTimeouts);
    ASSERT_TRUE(daemon->WaitUntilReady(5s));
    EXPECT_EQ(daemon->Port(), port);
    EXPECT_EQ(daemon->BoundPort(), port);
    EXPECT_THAT(Get(port), HasSubstr("ok:"));
}

TEST_F(HttpListener, StopWithoutClientReturnsWithinTheAcceptWait) {
    // For both accept waits, Stop must return within the wait plus 500 ms of slack and leave the
    // listening socket closed.
    for (const auto wait : {20ms, 200ms}) {
        auto daemon = Listen(0, {ShortTimeouts.ReadTimeout, wait});
        const int port = daemon->BoundPort();
        const auto start = Clock::now();
        daemon->Stop();
        EXPECT_LT(Clock::now() - start, wait + 500ms);
        EXPECT_FALSE(daemon->Listening());
        EXPECT_FALSE(Connectable(port)) << "the listening socket must be closed";
    }
}

// Binding again must succeed even though a served connection has just closed on the port.
TEST_F(HttpListener, StoppedServerCanBeStartedAgainOnTheSamePort) {
    auto first = Listen(0);
    const int port = first->BoundPort();
    // A served connection leaves the server's side of it waiting after the close.
    EXPECT_THAT(Get(port), HasSubstr("ok:"));
    first.reset();
    auto second = Listen(port);
    EXPECT_TRUE(second->Listening());
    EXPECT_THAT(Get(port), HasSubstr("ok:"));
}

TEST_F(HttpListener, TakenPortIsLoggedAndReportedAsNotListening) {
    TTestLog log;
    auto owner = Listen(0);
    const int port = owner->BoundPort();
    // The second listener fails to bind: WaitUntilReady returns false, BoundPort stays 0, and both
    // the port and the system's error text are logged. The owner keeps serving.
    auto second = ThttpDaemon::Create(port, nullptr, nullptr, ShortTimeouts);
    EXPECT_FALSE(second->WaitUntilReady(5s));
    EXPECT_FALSE(second->Listening());
    EXPECT_EQ(second->BoundPort(), 0);
    EXPECT_THAT(log.Text(), HasSubstr("Error while listening on port " + std::to_string(port)));
    EXPECT_THAT(log.Text(), HasSubstr("Address already in use"));
    second->Stop(); // a finished listener stops at once
    EXPECT_THAT(Get(port), HasSubstr("ok:"));
}

TEST_F(HttpListener, ExceptionInTheBodyIsLoggedAndEndsTheListener) {
    TTestLog log;
    auto daemon = ThttpDaemon::Create<TBrokenDaemon>(0, nullptr, nullptr, ShortTimeouts);
    ASSERT_TRUE(daemon->WaitUntilReady(5s));
    TClient client(daemon->BoundPort());
    EXPECT_TRUE(WaitUntil([&] { return !daemon->Listening(); }));
    EXPECT_THAT(log.Text(), HasSubstr("ThttpDaemon.Execute"));
    EXPECT_THAT(log.Text(), HasSubstr("no thread for this connection"));
}

// The read wait is 2000 ms, yet the second client is answered within 1000 ms while the first is
// still missing two body bytes. The slow request then completes once "cd" arrives.
TEST_F(HttpListener, SlowClientDoesNotDelayAnother) {
    auto daemon = Listen(0, {2000ms, 20ms});
    const int port = daemon->BoundPort();
    TClient slow(port);
    slow.Send("POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nab");
    TClient other(port);
    other.Send("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nxy");
    const auto start = Clock::now();
    EXPECT_THAT(other.ReadAll().Reply, HasSubstr("ok:xy"));
    EXPECT_LT(Clock::now() - start, 1000ms);
    slow.Send("cd");
    EXPECT_THAT(slow.ReadAll().Reply, HasSubstr("ok:abcd"));
}

// With 60 s read waits, neither client's connection can end in time on its own. Client a has sent
// a request line and b has sent nothing. The daemon is destroyed before the clean-up, which must
// end both threads within 2 s and log their count.
TEST_F(HttpListener, CleanupStopsAndReleasesThreadsStillServingAndLogsTheirNumber) {
    TTestLog log;
    // Long reads: only the clean-up can end these connections in time.
    auto daemon = Listen(0, {60000ms, 20ms});
    const int port = daemon->BoundPort();
    TClient a(port);
    TClient b(port);
    a.Send("POST / HTTP/1.0\r\n");
    ASSERT_TRUE(WaitUntil([] { return ServerThreads().Count() == 2; }));
    daemon.reset();
    const auto start = Clock::now();
    CleanupServerThreads();
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_EQ(ThttpThread::LiveCount(), 0);
    EXPECT_THAT(log.Text(), HasSubstr("Server threads cleanup: 2 threads."));
    EXPECT_TRUE(a.ReadAll().Closed);
    EXPECT_EQ(b.ReadAll().Reply, "");
}

// A connection that has already finished leaves no thread behind, so the clean-up has nothing to
// report.
TEST_F(HttpListener, CleanupWithoutThreadsLogsNothing) {
    TTestLog log;
    auto daemon = Listen(0);
    EXPECT_THAT(Get(daemon->BoundPort()), HasSubstr("ok:"));
    ASSERT_TRUE(WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    daemon.reset();
    CleanupServerThreads();
    EXPECT_THAT(log.Text(), Not(HasSubstr("Server threads cleanup")));
}

// Four client threads open 40 connections each. Every third connection declares 5 body bytes and
// sends none. The others send one byte and count an "ok:" reply. The clean-up runs after 50 ms
// while connections keep coming, and only served > 0 is required.
TEST_F(HttpListener, ManyShortConnectionsWhileTheCleanupRuns) {
    // Threads that free themselves, threads taken over by the clean-up, and threads that start
    // after it: each is released exactly once (the sanitizer builds check the rest).
    auto daemon = Listen(0, {300ms, 5ms});
    const int port = daemon->BoundPort();
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                TClient c(port);
                if (i % 3 == 0) {
                    c.Send("POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n"); // stalls
                } else {
                    c.Send("POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\n" + std::to_string(t));
                    if (c.ReadAll().Reply.find("ok:") != std::string::npos) {
                        ++served;
                    }
                }
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    CleanupServerThreads();
    // The list opens again; the handler table is left alone while connections read it.
    ServerThreads().Open();
    for (auto& c : clients) {
        c.join();
    }
    daemon.reset();
    CleanupServerThreads();
    EXPECT_TRUE(WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    EXPECT_GT(served.load(), 0);
}
