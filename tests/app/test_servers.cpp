// Server control and status of the plug-in host, in process: real listeners on loopback ports,
// a real settings file, the log off.

#include "host/U_PluginHost.h"

#include "localstorage/U_LocalStorage.h"
#include "platform/Socket.h"
#include "support/U_MainThread.h"
#include "support/ZRSysInfo.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPorts.h"
#include "web/U_InitSSL.h"
#include "web/U_NetDiagnostics.h"
#include "web/U_RequestDispatch.h"
#include "web/U_WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace krx::platform;

namespace {

bool PortAccepts(int Port) {
    int Error = 0;
    return ConnectTcp("127.0.0.1", Port, Error).Valid();
}

class ServerControl : public ::testing::Test {
protected:
    void SetUp() override {
        DefaultMainThreadLoop().BindToCurrentThread();
        // Nothing of the user's: no browser folder, TLS files in the test's folder.
        SetLocalStorageFolder(FDir.File("no-browser"));
        SetSSLTempFolder(FDir.Path().string());
        // A stop waits for the accept wait to run out: short here, so that no case sleeps.
        FSavedTimeouts = DefaultHttpTimeouts();
        SetDefaultHttpTimeouts({std::chrono::milliseconds(5000), std::chrono::milliseconds(20)});
        WebServerModuleStart();
        RegisterStatusPage();
        FHttpPort = ReservePort(FHttpReservation);
        FHttpsPort = ReservePort(FHttpsReservation);
        ASSERT_NE(FHttpPort, 0);
        ASSERT_NE(FHttpsPort, 0);
        FDir.Write("KRXPluginHost.ini", "[Server_HTTP]\nPort=" + std::to_string(FHttpPort) +
                                            "\n[Server_HTTPS]\nPort=" + std::to_string(FHttpsPort) +
                                            "\n");
        TPluginHostOptions Options;
        Options.PluginName = FDir.File("no-such-plugin.so");
        Options.SettingsFileName = FDir.File("KRXPluginHost.ini");
        Host = std::make_unique<TPluginHost>(Options);
        Host->Settings().LoadSettings();
    }
    void TearDown() override {
        Host.reset();
        WebServerModuleEnd();
        DoneSSLModule();
        SetSSLTempFolder({});
        SetLocalStorageFolder({});
        SetDefaultHttpTimeouts(FSavedTimeouts);
    }

    TTestDir FDir;
    THttpTimeouts FSavedTimeouts;
    TListenSocket FHttpReservation;
    TListenSocket FHttpsReservation;
    int FHttpPort = 0;
    int FHttpsPort = 0;
};

TEST_F(ServerControl, StatusOfAStoppedHostWithoutLibraryReadsLineByLine) {
    const std::string Expected = "Путь к хост-приложению: " + ExePath() +
                                 "\r\nВерсия хост-приложения: " + GetFileVersion(ExePath()) +
                                 "\r\nСервер не запущен!\r\nБиблиотека не загружена!\r\n" +
                                 HostAddressText() + "\r\n" + OpenSSLText() +
                                 "\r\nЖурнал не ведется!";
    EXPECT_EQ(Host->StatusText(), Expected);
}

TEST_F(ServerControl, StartServeStopAndStartAgain) {
    ASSERT_TRUE(Host->StartServers());
    EXPECT_TRUE(Host->ServersRunning());
    EXPECT_TRUE(PortAccepts(FHttpPort));
    EXPECT_TRUE(PortAccepts(FHttpsPort));
    const std::string Ports = "Режим: HTTP/HTTPS\r\nПорты: " + std::to_string(FHttpPort) + " / " +
                              std::to_string(FHttpsPort);
    EXPECT_NE(Host->StatusText().find(Ports), std::string::npos) << Host->StatusText();

    // A second start changes nothing and says so.
    EXPECT_FALSE(Host->StartServers());
    EXPECT_TRUE(Host->ServersRunning());

    Host->StopServers();
    EXPECT_FALSE(Host->ServersRunning());
    EXPECT_FALSE(PortAccepts(FHttpPort));
    EXPECT_FALSE(PortAccepts(FHttpsPort));
    EXPECT_NE(Host->StatusText().find("Сервер не запущен!"), std::string::npos);
    Host->StopServers(); // stopping stopped servers is harmless

    // New listeners read their port again.
    TListenSocket NewReservation;
    const int NewHttpPort = ReservePort(NewReservation);
    ASSERT_NE(NewHttpPort, 0);
    Host->Settings().Server_RPC().SetPort(NewHttpPort);
    ASSERT_TRUE(Host->StartServers());
    EXPECT_TRUE(PortAccepts(NewHttpPort));
    EXPECT_FALSE(PortAccepts(FHttpPort));
    Host->StopServers();
}

TEST_F(ServerControl, AcceptedConnectionsSetLastConnect) {
    ASSERT_TRUE(Host->StartServers());
    EXPECT_EQ(Host->LastConnect(), 0.0);
    for (const int Port : {FHttpPort, FHttpsPort}) {
        // Two connections may fall into the same millisecond: start each look from 0.
        Host->SetLastConnect(0);
        ASSERT_TRUE(PortAccepts(Port));
        EXPECT_TRUE(WaitWhileServing([&] { return Host->LastConnect() > 0; }, 5s)) << Port;
    }
    Host->StopServers();
}

// A port someone else holds: the start fails, and a stop closes the listener that did start.
TEST_F(ServerControl, TakenPortFailsTheStartAndTheStopStillClosesTheOtherPort) {
    TListenSocket Squatter;
    ASSERT_TRUE(Squatter.Create() && Squatter.Bind("127.0.0.1", std::to_string(FHttpPort)) &&
                Squatter.Listen());
    EXPECT_FALSE(Host->StartServers());
    EXPECT_FALSE(Host->ServersRunning());
    EXPECT_TRUE(PortAccepts(FHttpsPort));
    Host->StopServers();
    EXPECT_FALSE(PortAccepts(FHttpsPort));
    Squatter.Close();
    EXPECT_TRUE(Host->StartServers());
    Host->StopServers();
}

// A worker that waits for the main thread while the servers stop gets its answer during the
// stop, not after it.
TEST_F(ServerControl, StopServesCallsQueuedForTheMainThread) {
    ASSERT_TRUE(Host->StartServers());
    std::atomic<bool> Queued{false};
    std::atomic<bool> Answered{false};
    std::thread Worker([&] {
        Queued = true;
        RunOnMainThread([] {});
        Answered = true;
    });
    while (!Queued.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);
    Host->StopServers();
    EXPECT_TRUE(Answered.load());
    Worker.join();
}

TEST_F(ServerControl, StatusPageAnswersWhateverTheOriginWithItsOwnHeaderOnly) {
    for (const char* Origin : {"Origin: http://evil.example", "Origin: null", ""}) {
        THeaderList Headers = {"Host: 127.0.0.1", "Accept: */*"};
        if (*Origin != '\0') {
            Headers.emplace_back(Origin);
        }
        std::string Reply;
        const int Status = ProcessRequest(nullptr, "GET", "/", Headers, {}, Reply);
        EXPECT_EQ(Status, 200) << Origin;
        EXPECT_EQ(Headers, THeaderList{"Content-Type: text/html; charset=utf-8"});
        EXPECT_EQ(Reply, "<b>KRX Plugin Host</b><br/><pre>" + Host->StatusText() + "</pre>");
    }
    // The three handlers share the path.
    const auto Keys = HandlerKeys();
    EXPECT_NE(std::find(Keys.begin(), Keys.end(), "GET^/"), Keys.end());
    EXPECT_NE(std::find(Keys.begin(), Keys.end(), "POST^/"), Keys.end());
    EXPECT_NE(std::find(Keys.begin(), Keys.end(), "OPTIONS^/"), Keys.end());
}

} // namespace
