#pragma once

#include "platform/Socket.h"
#include "support/ZRObject.h"
#include "web/U_HttpThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TDaemonSettings;

// How long the listener waits for a pending connection before it looks at a stop request again.
inline constexpr std::chrono::milliseconds DefaultAcceptWait{1000};
// Lingering of the listening socket (inherited by the accepted connections).
inline constexpr std::chrono::milliseconds ListenerLingerTime{10000};

// The waits of a server and its connections; tests shorten them.
struct THttpTimeouts {
    std::chrono::milliseconds ReadTimeout = DefaultReadTimeout; // each wait for request data
    std::chrono::milliseconds AcceptWait = DefaultAcceptWait;   // each wait for a connection
};
// The waits that new listeners get unless they are given others. Any thread; meant for tests.
[[nodiscard]] THttpTimeouts DefaultHttpTimeouts();
void SetDefaultHttpTimeouts(const THttpTimeouts& Timeouts);

// Notification without arguments, raised on the listener thread after every accepted connection.
using TNotifyEvent = std::function<void()>;

// The listener thread of one server: binds the loopback address and the port of its settings,
// accepts connections and hands each to a connection thread of its own. Create it with Create()
// (constructed, then started); stop it with Stop() or by destroying it. A derived listener calls
// Stop() in its own destructor, so that the thread never runs into a half-destroyed object.
class ThttpDaemon : public TObject {
public:
    // Settings.Port is read once, by the set-up; a listener never rebinds.
    ThttpDaemon(const TDaemonSettings& Settings, TNotifyEvent OnConnect,
                const THttpTimeouts& Timeouts = DefaultHttpTimeouts());
    // The same with the port given directly (tools and tests); Settings may be null.
    ThttpDaemon(int Port, const TDaemonSettings* Settings, TNotifyEvent OnConnect,
                const THttpTimeouts& Timeouts = DefaultHttpTimeouts());
    ThttpDaemon(const ThttpDaemon&) = delete;
    ThttpDaemon& operator=(const ThttpDaemon&) = delete;
    ~ThttpDaemon() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "ThttpDaemon"; }

    // Constructs a listener of class T and starts its thread.
    template <class T = ThttpDaemon, class... TArgs>
    static std::unique_ptr<T> Create(TArgs&&... Args) {
        auto daemon = std::make_unique<T>(std::forward<TArgs>(Args)...);
        daemon->Start();
        return daemon;
    }

    // Starts the listener thread (once).
    void Start();
    // The owner's stop: clears OnConnect, asks the thread to stop and waits until its body has
    // returned (within about one accept wait), running the main thread's queued calls
    // meanwhile. The listening socket is closed afterwards. Idempotent; main thread.
    void Stop();
    void SetOnConnect(TNotifyEvent OnConnect);

    // True while the listening socket is bound and listening and the body runs.
    [[nodiscard]] bool Listening() const noexcept { return FListening.load(); }
    // Waits at most Timeout until the set-up has finished; returns Listening().
    bool WaitUntilReady(std::chrono::milliseconds Timeout);
    // The port the listener is bound to (the system's choice for port 0); 0 before the set-up.
    [[nodiscard]] int BoundPort() const noexcept { return FBoundPort.load(); }
    // The port it was asked to bind (known once the set-up has read it).
    [[nodiscard]] int Port() const noexcept { return FPort.load(); }
    [[nodiscard]] const THttpTimeouts& Timeouts() const noexcept { return FTimeouts; }
    [[nodiscard]] bool Terminated() const noexcept { return FTerminated.load(); }

protected:
    // The listener body: set-up, then the accept loop until a stop is requested.
    virtual void Execute();
    // Creates and starts the connection thread of an accepted socket.
    virtual void CreateConnectionThread(krx::platform::TSocket Socket);
    // Creates the listening socket: linger, bind to "localhost" and the port, listen.
    bool CreateListener();

    const TDaemonSettings* const Settings;

private:
    void ThreadBody() noexcept;
    void SetupFinished(bool Listening);

    const bool FPortFromSettings;
    std::atomic<int> FPort; // listener thread sets (set-up), any thread reads
    const THttpTimeouts FTimeouts;
    krx::platform::TListenSocket Sock; // listener thread only (closed after the join)

    std::mutex FLock; // guards FOnConnect and FSetupDone: main and listener thread
    TNotifyEvent FOnConnect;
    bool FSetupDone = false;
    std::condition_variable FSetupChanged;

    std::atomic<bool> FTerminated{false}; // main thread sets, listener thread reads
    std::atomic<bool> FReturned{false};   // listener thread sets at its end, Stop reads
    std::atomic<bool> FListening{false};  // listener thread sets, any thread reads
    std::atomic<int> FBoundPort{0};       // listener thread sets, any thread reads
    std::thread FThread;                  // main thread: Start and Stop
};

// Module start: opens the list of connection threads and registers the handlers "OPTIONS" and
// "POST" on "/" (the status page adds "GET" after them). Before any server exists.
void WebServerModuleStart();
// Module end, after every server has stopped: stops and releases the connection threads still
// serving and forgets the handlers.
void WebServerModuleEnd();
