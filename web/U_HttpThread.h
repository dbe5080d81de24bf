#pragma once

#include "platform/Socket.h"
#include "support/ZRObject.h"
#include "web/U_HttpSocket.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TDaemonSettings;

// Header lines of a request or a reply, without their CR LF, in order.
using THeaderList = std::vector<std::string>;

// How long a connection waits for each further piece of request data.
inline constexpr std::chrono::milliseconds DefaultReadTimeout{20000};

// The value of the first line of Headers that begins with Name and ": " (letter case ignored)
// and has a non-empty value: the text after the first ": ", without leading and trailing blanks
// and control characters. Empty when there is none; "Name:value" without the space never matches.
[[nodiscard]] std::string GetHeaderValue(std::string_view Name, const THeaderList& Headers);
// The lines, each followed by CR LF: the data of the header records in the log.
[[nodiscard]] std::string JoinLines(const THeaderList& Lines);

// Takes the text before the first space of Line as the token and leaves the text after it in
// Line, both without leading and trailing spaces; without a space the whole Line is the token.
[[nodiscard]] std::string NextToken(std::string& Line);

// "Tue, 6 Jun 2023 14:05:09 +0300": local time and its offset from UTC in minutes.
[[nodiscard]] std::string FormatRfc822Date(int Year, int Month, int Day, int Hour, int Minute,
                                           int Second, int UtcOffsetMinutes);
// The current local time in that form.
[[nodiscard]] std::string Rfc822Now();

// The value of the "Server: " reply header: the executable's name without extension, "/", and
// its file version.
[[nodiscard]] const std::string& ServerSignature();

// The connection thread: serves exactly one HTTP/1.0 request on its connection, then closes it.
// Started by Start(), the thread body keeps the object alive; when the body ends the object
// leaves ServerThreads and frees itself, unless CleanupServerThreads took it over first (then
// the clean-up stops it, waits for it and releases it).
class ThttpThread : public TObject, public std::enable_shared_from_this<ThttpThread> {
public:
    ThttpThread(krx::platform::TSocket Socket, const TDaemonSettings* Settings,
                std::chrono::milliseconds ReadTimeout = DefaultReadTimeout);
    // Over any transport: the fuzz target and tests drive the exchange this way.
    ThttpThread(std::unique_ptr<krx::platform::TTransport> Transport,
                const TDaemonSettings* Settings,
                std::chrono::milliseconds ReadTimeout = DefaultReadTimeout);
    ThttpThread(const ThttpThread&) = delete;
    ThttpThread& operator=(const ThttpThread&) = delete;
    // Stops a thread that still runs and waits for its body first.
    ~ThttpThread() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "ThttpThread"; }

    // Runs the body on a new thread that holds Thread until the body has ended.
    static void Start(const std::shared_ptr<ThttpThread>& Thread);

    // Asks the body to stop: reads fail from now on and a wait on the connection ends at once.
    // Any thread.
    void Terminate() noexcept;
    [[nodiscard]] bool Terminated() const noexcept { return FTerminated.load(); }
    // Waits until the body has returned (for a thread that does not free itself). On the main
    // thread it keeps running queued calls meanwhile: the body may be waiting for one (a
    // question to the user).
    void WaitFor();

    // The body: the exchange. A secure connection runs its handshake first, then this.
    virtual void Execute();

    // Number of connection objects alive in the process (tests wait for it to drop to 0).
    [[nodiscard]] static int LiveCount() noexcept;

protected:
    bool ReadLine(std::string& Result);
    bool ReadRequestLine();
    bool ReadHeaders();
    bool ReadBody();
    bool SendReply(int Status);

    TConnectionSocket Sock;
    THeaderList Headers;
    std::string InputData;
    std::string OutputData;

    std::string Line;
    std::string Method;
    std::string URI;
    std::string Protocol;

    const TDaemonSettings* const Settings;
    const std::chrono::milliseconds ReadTimeout;

private:
    friend class TServerThreadList;
    void ThreadBody() noexcept;

    // The descriptor, kept apart from the transport so that Terminate can wake a blocked wait
    // from another thread while the body swaps transports.
    const krx::platform::TSocketHandle FHandle;
    std::atomic<bool> FTerminated{false}; // set by any thread, read by the body
    std::atomic<bool> FReturned{false};   // set by the body at its very end, read by WaitFor
    bool FFreeOnTerminate = true;         // body and clean-up, under the ServerThreads lock
    std::mutex FThreadLock;               // guards FThread: starter, body end, WaitFor
    std::thread FThread;
};

// The process-wide list of connection threads that are serving.
class TServerThreadList : public TObject {
public:
    [[nodiscard]] const char* ClassName() const noexcept override { return "TThreadList"; }

    // Module start: the list accepts threads. Module end: Close() forgets the entries; a thread
    // that ends later finds itself unlisted and frees itself; one whose exchange has not begun
    // by then is not served.
    void Open();
    void Close();

    // A thread enters by its own body; false when the list is closed.
    bool Add(ThttpThread* Thread);
    // Called when the body ends; true when the thread frees itself (not taken over).
    bool Remove(ThttpThread* Thread);
    // Module end: closes the list and takes every listed thread over: each stops freeing
    // itself and leaves the list.
    std::vector<std::shared_ptr<ThttpThread>> TakeOver();
    [[nodiscard]] std::size_t Count();

private:
    std::mutex FLock; // connection threads and module start / end
    bool FOpen = false;
    std::vector<ThttpThread*> FThreads; // listed threads are alive: they hold themselves
};

[[nodiscard]] TServerThreadList& ServerThreads();

// Module end, after both servers have stopped: stops, waits for and releases every connection
// thread still listed, logging "Server threads cleanup: N threads." when there are any.
void CleanupServerThreads();
