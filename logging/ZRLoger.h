#pragma once

#include "support/ZRDateTime.h"
#include "support/ZRObject.h"
#include "support/ZRThreads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

// Raised inside a write attempt; never leaves the logger.
KRX_DECLARE_EXCEPTION(EZRLoger, Exception);

class TZRLoger;
class TZRLogerThread;

// The UTF-8 byte-order mark a created log file starts with.
inline constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

using TZRLogerErrorEvent = std::function<void(TZRLoger& Sender, const std::exception& E)>;
using TZRLogerFileCreatedEvent = std::function<void(TZRLoger& Sender, std::ostream& Stream)>;
// Pause between two write attempts; replaced in tests so that they never wait for real.
using TZRLogerSleepFunction = std::function<void(std::int32_t Milliseconds)>;
// Shows a write error when no handler is set and ErrorMode is 0 (caption, text).
using TZRLogerErrorBoxFunction =
    std::function<void(const std::string& Caption, const std::string& Text)>;

// Writes the bytes its logger handed over to the current log file, choosing that file's name.
// All of its state is guarded by its own reentrant mutex, held for a whole flush: the thread that
// flushes (a producer in synchronous mode, or the writer thread) is the only one inside.
class TZRLogerWriter : public TObject {
public:
    explicit TZRLogerWriter(TZRLoger& Owner);

    [[nodiscard]] const char* ClassName() const noexcept override { return "TZRLogerWriter"; }

    // Hands the logger's bytes over and writes them; every error ends in the owner's HandleError.
    void Flush() noexcept;
    // Up to RetryCount attempts; the last failure goes to HandleError. True when written.
    bool WriteWithRetries();
    // One attempt: choose the name, create or open the file, write the buffer. Throws EZRLoger.
    void WriteToFile();
    // The name to write to now (see the logger's Granularity); may throw while checking files.
    std::string GetFileName();
    // True when the file is missing, empty, holds only a UTF-8 byte-order mark or cannot be read.
    [[nodiscard]] static bool IsNewFile(std::string_view Name);

    [[nodiscard]] std::string CurrentFileName() const;
    [[nodiscard]] bool NeedNewName() const;
    [[nodiscard]] TDateTime LastDate() const;
    // Bytes handed over and not yet written (kept after a failed flush until the next hand-over).
    [[nodiscard]] std::size_t BufferSize() const;

private:
    friend class TZRLoger;

    TZRLoger& FOwner;
    mutable std::recursive_mutex FMutex; // the flushing thread; SetFileName; readers of the state
    TDateTime FLastDate = 0;
    bool FNeedNewName = true;
    std::string FCurrentFileName;
    std::string FBuffer;
};

// A thread-safe file logger: users append bytes under the lock, and either flush them themselves
// (synchronous mode) or leave them to a writer thread that flushes every 100 ms.
class TZRLoger : public TZRThreadSafetyClass {
public:
    static constexpr std::int32_t DefaultRetryCount = 5;
    static constexpr std::int32_t DefaultRetryDelay = 500; // milliseconds
    static constexpr std::chrono::milliseconds DefaultIdleDelay{100};

    TZRLoger();
    TZRLoger(const TZRLoger&) = delete;
    TZRLoger& operator=(const TZRLoger&) = delete;
    ~TZRLoger() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TZRLoger"; }

    // Bytes for the log; the caller holds the lock around its Write calls and the flush after.
    virtual void Write(const void* Buffer, std::int32_t Count);
    void Write(std::string_view Bytes);
    virtual void SetDefaults();
    virtual std::string ExpandFileName(std::string_view Template);

    [[nodiscard]] std::string FileName() const;
    // A new name (not just another letter case) makes the writer choose its file afresh.
    void SetFileName(std::string_view Name);
    // Finest date/time unit in FileName: 0 none, 3 day, 6 second (1-5 are never produced here).
    [[nodiscard]] std::uint8_t Granularity() const;

    [[nodiscard]] bool Active() const noexcept { return FActive.load(); }
    void SetActive(bool Value);
    [[nodiscard]] bool Synchronous() const noexcept { return FSynchronous.load(); }
    void SetSynchronous(bool Value);

    [[nodiscard]] std::int32_t PendingSize();
    // Moves the logger's bytes into the writer's buffer (replacing what was there).
    void MoveToWriter();
    [[nodiscard]] std::string CurrentFileName() const;
    [[nodiscard]] TZRLogerWriter& Writer() noexcept { return *FWriter; }
    // True while a writer thread exists (also one that was told to stop and has not been waited
    // for yet).
    [[nodiscard]] bool HasThread();

    // Reports a write error: OnError, or by ErrorMode; then switches off with DeactivateOnError.
    // Never throws and never waits for the writer thread (it may run in it, or under the lock).
    void HandleError(const std::exception& E) noexcept;
    [[nodiscard]] std::string LastError() const;

    // Options. Set them before SetActive(true): the flushing thread reads them unguarded.
    bool WriteBOM = true;
    std::int32_t RetryCount = DefaultRetryCount;
    std::int32_t RetryDelay = DefaultRetryDelay; // milliseconds between two attempts
    std::int32_t MaxFileSize = 0;                // bytes; 0 = no limit
    bool DeactivateOnError = true;
    std::uint8_t ErrorMode = 1; // 0 = error box, 1 = remember in LastError, other = nothing
    TZRLogerErrorEvent OnError;
    TZRLogerFileCreatedEvent OnFileCreated;
    TZRLogerSleepFunction SleepFunction;       // the pause between attempts
    TZRLogerErrorBoxFunction ErrorBoxFunction; // ErrorMode 0; standard error by default
    std::chrono::milliseconds IdleDelay = DefaultIdleDelay; // writer thread's pause when idle

protected:
    // Switches off and waits for the writer thread; derived destructors call it first, so that
    // the thread never runs their handlers on a half-destroyed object.
    void Shutdown() noexcept;

private:
    friend class TZRLogerWriter;
    friend class TZRLogerThread;

    void StartThread();
    void StopThread();
    // Switches off without waiting for the writer thread.
    void Deactivate() noexcept;
    [[nodiscard]] bool InOwnWriterThread() const noexcept;
    void Pause(std::int32_t Milliseconds);

    std::string FBuffer;                     // producers, under the lock
    std::unique_ptr<TZRLogerWriter> FWriter; // fixed for the logger's life
    std::string FFileName = "C:\\Log.log";   // written under the lock and the writer's mutex
    std::uint8_t FGranularity = 0;           // as FFileName
    std::atomic<bool> FActive{false};        // any thread
    std::atomic<bool> FSynchronous{false};   // any thread
    mutable std::mutex FErrorMutex;          // guards FLastError (flushing thread, readers)
    std::string FLastError;
    std::mutex FStateMutex;  // serialises SetActive / SetSynchronous and the thread's start and end
    std::mutex FThreadMutex; // guards the FThread pointer itself (never held while waiting)
    std::unique_ptr<TZRLogerThread> FThread;
};

// The writer thread: flushes until told to stop and nothing is left to write.
class TZRLogerThread {
public:
    explicit TZRLogerThread(TZRLoger& Owner);
    TZRLogerThread(const TZRLogerThread&) = delete;
    TZRLogerThread& operator=(const TZRLogerThread&) = delete;
    ~TZRLogerThread();

    // Asks the thread to stop after writing what is left; does not wait.
    void Terminate() noexcept;
    [[nodiscard]] bool Terminated() const;
    // Waits for the end of the thread; never from the thread itself.
    void WaitFor();

private:
    void Execute() noexcept;

    TZRLoger& FOwner;
    mutable std::mutex FWakeMutex; // guards FTerminated: the thread and whoever stops it
    std::condition_variable FWake;
    bool FTerminated = false;
    std::thread FThread; // last: starts once everything above exists
};
