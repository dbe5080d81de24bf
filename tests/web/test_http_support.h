#pragma once

// Helpers of the HTTP tests: a listener on a free loopback port with short waits, a raw client
// that sends bytes and reads until the server closes, the host log read back.

#include "logging/U_LogFile.h"
#include "platform/Socket.h"
#include "web/U_RequestDispatch.h"
#include "web/U_WebServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace httptest {

using namespace std::chrono_literals;

// Short waits: a test never waits for the real 20 000 ms or 1000 ms.
inline constexpr THttpTimeouts ShortTimeouts{std::chrono::milliseconds(400),
                                             std::chrono::milliseconds(20)};

// What a client got: every byte until the server closed, and whether it did close in time.
struct TClientResult {
    std::string Reply;
    bool Closed = false;
};

// A raw loopback client.
class TClient {
public:
    explicit TClient(int Port) {
        int code = 0;
        FSocket = krx::platform::ConnectTcp("127.0.0.1", Port, code);
        EXPECT_TRUE(FSocket.Valid()) << krx::platform::SocketErrorText(code);
        FTransport = std::make_unique<krx::platform::TTcpTransport>(std::move(FSocket));
    }
    bool Send(std::string_view Bytes) { return FTransport->SendAll(Bytes); }
    // Reads until the server closes the connection, at most Limit in all.
    TClientResult ReadAll(std::chrono::milliseconds Limit = 5000ms) {
        TClientResult result;
        const auto deadline = std::chrono::steady_clock::now() + Limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const std::size_t n = FTransport->RecvSome(buffer, sizeof buffer, left);
            if (n == 0) {
                result.Closed = FTransport->LastError() != krx::platform::SocketTimeoutErrorCode();
                break;
            }
            result.Reply.append(buffer, n);
        }
        return result;
    }
    [[nodiscard]] krx::platform::TSocketHandle Handle() const { return FTransport->Handle(); }

private:
    krx::platform::TSocket FSocket;
    std::unique_ptr<krx::platform::TTcpTransport> FTransport;
};

// The reply split into status line, header lines and body (header lines only when an empty
// line ends a header block).
struct TReply {
    std::string StatusLine;
    std::vector<std::string> Headers;
    std::string Body;
    bool HasHeaderBlock = false;
};

inline TReply SplitReply(const std::string& Raw) {
    TReply r;
    const auto first = Raw.find("\r\n");
    if (first == std::string::npos) {
        r.StatusLine = Raw;
        return r;
    }
    r.StatusLine = Raw.substr(0, first);
    const auto end = Raw.find("\r\n\r\n", first);
    if (end == std::string::npos) {
        r.Body = Raw.substr(first + 2);
        return r;
    }
    r.HasHeaderBlock = true;
    std::size_t pos = first + 2;
    while (pos < end + 2) {
        const auto eol = Raw.find("\r\n", pos);
        r.Headers.push_back(Raw.substr(pos, eol - pos));
        pos = eol + 2;
    }
    r.Body = Raw.substr(end + 4);
    return r;
}

inline std::string ReadFileBytes(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host log written to a private file for the test's duration.
class TTestLog {
public:
    TTestLog() {
        std::random_device random;
        FFolder = std::filesystem::temp_directory_path() /
                  ("krx-http-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(FFolder);
        CreateHostLog((FFolder / "host.log").string());
    }
    TTestLog(const TTestLog&) = delete;
    TTestLog& operator=(const TTestLog&) = delete;
    ~TTestLog() {
        DestroyHostLog();
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }
    [[nodiscard]] const std::filesystem::path& Folder() const noexcept { return FFolder; }
    [[nodiscard]] std::string Text() const {
        const std::string current = HostLogCurrentFileName();
        return current.empty() ? std::string() : ReadFileBytes(current);
    }

private:
    std::filesystem::path FFolder;
};

// Waits until Condition holds, at most Limit; returns whether it held.
template <class F> bool WaitUntil(F Condition, std::chrono::milliseconds Limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A running listener on a free loopback port with short waits; module start and end around it.
class THttpServerFixture : public ::testing::Test {
protected:
    // Registers the handlers of the test, after the module's own.
    virtual void RegisterTestHandlers() {}

    void SetUp() override {
        WebServerModuleStart();
        RegisterTestHandlers();
        Daemon = ThttpDaemon::Create(
            0, nullptr, [this] { ++Connects; }, Timeouts);
        ASSERT_TRUE(Daemon->WaitUntilReady(5s));
        Port = Daemon->BoundPort();
        ASSERT_GT(Port, 0);
    }

    void TearDown() override {
        Daemon.reset();
        WebServerModuleEnd();
        // Threads that free themselves may still be on their way out.
        EXPECT_TRUE(WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    }

    // Sends Request in one piece and returns what came back until the server closed.
    TClientResult Exchange(std::string_view Request) {
        TClient client(Port);
        client.Send(Request);
        return client.ReadAll();
    }

    THttpTimeouts Timeouts = ShortTimeouts;
    std::unique_ptr<ThttpDaemon> Daemon;
    int Port = 0;
    std::atomic<int> Connects{0};
};

} // namespace httptest
