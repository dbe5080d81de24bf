/*
 * Runs each server's listener thread and registers the web handlers. Start launches ThreadBody,
 * which calls Execute. Execute creates the listener and signals the end of set-up to
 * WaitUntilReady through FSetupDone and FSetupChanged. Then it accepts connections until
 * Terminated, handing each to CreateConnectionThread before calling OnConnect. Stop sets
 * FTerminated and waits for FReturned before joining, so the thread must reach the end of
 * ThreadBody.
 */
#include "web/U_WebServer.h"

#include "logging/U_LogFile.h"
#include "settings/U_Settings.h"
#include "support/U_MainThread.h"
#include "web/U_RequestDispatch.h"
#include "web/U_RequestHandlers.h"

#include <string>

using krx::platform::TSocket;

namespace {

constexpr std::string_view CategoryServer = "Server";

std::mutex DefaultTimeoutsLock;
THttpTimeouts DefaultTimeouts; // any thread, under DefaultTimeoutsLock

} // namespace

THttpTimeouts DefaultHttpTimeouts() {
    std::lock_guard guard(DefaultTimeoutsLock);
    // Returned by value: later calls to SetDefaultHttpTimeouts leave listeners already built
    // unchanged.
    return DefaultTimeouts;
}

void SetDefaultHttpTimeouts(const THttpTimeouts& Timeouts) {
    std::lock_guard guard(DefaultTimeoutsLock);
    DefaultTimeouts = Timeouts;
}

ThttpDaemon::ThttpDaemon(const TDaemonSettings& DaemonSettings, TNotifyEvent OnConnect,
                         const THttpTimeouts& Timeouts)
    : Settings(&DaemonSettings), FPortFromSettings(true), FPort(0), FTimeouts(Timeouts),
      FOnConnect(std::move(OnConnect)) {}

ThttpDaemon::ThttpDaemon(int Port, const TDaemonSettings* DaemonSettings, TNotifyEvent OnConnect,
                         const THttpTimeouts& Timeouts)
    : Settings(DaemonSettings), FPortFromSettings(false), FPort(Port), FTimeouts(Timeouts),
      FOnConnect(std::move(OnConnect)) {}

ThttpDaemon::~ThttpDaemon() {
    Stop();
}

void ThttpDaemon::Start() {
    // A second Start, or any Start after Stop, does nothing.
    if (!FThread.joinable() && !FTerminated) {
        FThread = std::thread([this] { ThreadBody(); });
    }
}

void ThttpDaemon::Stop() {
    // Cleared first, so no notification runs while the stop waits.
    SetOnConnect(nullptr);
    FTerminated = true;
    if (FThread.joinable()) {
        WaitWhileServing([this] { return FReturned.load(); });
        FThread.join();
    }
    // Closed only after the join, because only the listener thread uses Sock.
    Sock.Close();
}

void ThttpDaemon::SetOnConnect(TNotifyEvent OnConnect) {
    std::lock_guard guard(FLock);
    FOnConnect = std::move(OnConnect);
}

bool ThttpDaemon::WaitUntilReady(std::chrono::milliseconds Timeout) {
    std::unique_lock guard(FLock);
    FSetupChanged.wait_for(guard, Timeout, [this] { return FSetupDone; });
    // After a timeout this is false while the set-up is still running.
    return Listening();
}

void ThttpDaemon::SetupFinished(bool IsListening) {
    // Set before FSetupDone, so a woken waiter already reads the final value.
    FListening = IsListening;
    {
        std::lock_guard guard(FLock);
        FSetupDone = true;
    }
    FSetupChanged.notify_all();
}

bool ThttpDaemon::CreateListener() {
    if (FPortFromSettings) {
        FPort = Settings->Port();
    }
    const bool ok = Sock.Create() && Sock.SetLinger(true, ListenerLingerTime) &&
                    Sock.Bind("localhost", std::to_string(FPort)) && Sock.Listen();
    if (!ok) {
        // Without this record a port taken by another program would pass unnoticed: the
        // listener would wait for connections that cannot come.
        WriteLog(this,
                 "Error while listening on port " + std::to_string(FPort) + " (" +
                     std::to_string(Sock.LastError()) + "): " + Sock.LastErrorText(),
                 0, CategoryServer, Sock.LastErrorText());
        return false;
    }
    // For port 0, FPort stays 0 while FBoundPort gets the port the system chose, for example
    // 49152.
    FBoundPort = Sock.LocalPort();
    return true;
}

void ThttpDaemon::Execute() {
    const bool listening = CreateListener();
    SetupFinished(listening);
    if (!listening) {
        return;
    }
    while (!Terminated()) {
        // With an AcceptWait of 1000 ms, a stop request is seen within about one second.
        if (!Sock.CanRead(FTimeouts.AcceptWait) || Terminated()) {
            continue;
        }
        TSocket client = Sock.Accept();
        if (!client.Valid()) {
            continue; // a failed accept is dropped; the listener goes on
        }
        CreateConnectionThread(std::move(client));
        TNotifyEvent onConnect;
        {
            std::lock_guard guard(FLock);
            // Copied under FLock and called outside it, so the callback runs without holding the
            // lock.
            onConnect = FOnConnect;
        }
        if (onConnect) {
            onConnect();
        }
    }
}

void ThttpDaemon::CreateConnectionThread(TSocket Socket) {
    ThttpThread::Start(
        std::make_shared<ThttpThread>(std::move(Socket), Settings, FTimeouts.ReadTimeout));
}

void ThttpDaemon::ThreadBody() noexcept {
    try {
        Execute();
    } catch (const std::exception& e) {
        WriteLogException(this, "ThttpDaemon.Execute", e, CategoryServer);
    } catch (...) {
        WriteLogException(this, "ThttpDaemon.Execute", std::runtime_error("unknown exception"),
                          CategoryServer);
    }
    // Reached after exceptions too. Marking set-up done again wakes a waiter whose Execute threw
    // before SetupFinished, and FReturned, set last, releases Stop.
    FListening = false;
    {
        std::lock_guard guard(FLock);
        FSetupDone = true;
    }
    FSetupChanged.notify_all();
    FReturned = true;
}

void WebServerModuleStart() {
    ServerThreads().Open();
    RegisterHandler({"OPTIONS"}, HandleOptions);
    RegisterHandler({"POST"}, HandlePost);
}

void WebServerModuleEnd() {
    CleanupServerThreads();
    ClearHandlers();
}
