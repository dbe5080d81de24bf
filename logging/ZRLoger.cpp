/*
 * Buffers log bytes in TZRLoger and hands them to TZRLogerWriter, which picks a file name and
 * appends the bytes to disk, either on the producing thread or on a TZRLogerThread that flushes in
 * a loop. Producers append to the logger's buffer under its lock. Flush takes that lock and then
 * the writer's mutex, moves the bytes over, and writes them with retries. The name choice follows
 * the granularity scanned from the template: a fixed name is reused, a day name changes with the
 * date, and a second name is chosen afresh on every write. Every write error ends in HandleError,
 * which may switch the logger off without waiting for the thread.
 */
#include "logging/ZRLoger.h"

#include "support/ZRLibUtils.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Set in the writer thread's body: a logger switched off from inside its own writer thread must
// not wait for that thread.
thread_local const TZRLoger* CurrentWriterOwner = nullptr;

// Only ASCII letters are folded; every other byte must match exactly, and strings of different
// lengths never match.
bool SameTextIgnoringCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
        auto Lower = [](char C) {
            return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
        };
        if (Lower(A[i]) != Lower(B[i])) {
            return false;
        }
    }
    return true;
}

// The unit a template variable's name stands for: 3 day, 6 second, 0 none.
std::uint8_t VariableUnit(std::string_view Name) {
    if (SameTextIgnoringCase(Name, "Date")) {
        return 3;
    }
    if (SameTextIgnoringCase(Name, "Time") || SameTextIgnoringCase(Name, "DateTime")) {
        return 6;
    }
    return 0;
}

// Keeps the finest unit over all %...% variables, so a template with only %Date% yields 3, and any
// %Time% or %DateTime% raises it to 6. The loop ends once ExtractBetween reports a start or end
// that is not positive.
std::uint8_t ScanGranularity(std::string_view Name) {
    std::uint8_t Result = 0;
    std::int64_t Position = 1;
    for (;;) {
        std::int64_t StartPos = Position;
        std::int64_t EndPos = 0;
        std::string Variable = ExtractBetween(Name, "%", "%", StartPos, EndPos);
        if (StartPos <= 0 || EndPos <= 0) {
            break;
        }
        const std::string VariableName = SplitFirst(Variable, "|");
        Result = std::max(Result, VariableUnit(VariableName));
        Position = EndPos + 2; // just behind the closing "%"
    }
    return Result;
}

// The system's text for the error of the last failed C library call.
std::string LastSystemErrorText(int Code) {
    // A zero errno means the failed stream call set no code, so a generic text is returned instead
    // of the message for code 0.
    if (Code == 0) {
        return "Unknown error";
    }
    return std::generic_category().message(Code);
}

void DefaultErrorBox(const std::string& Caption, const std::string& Text) {
    std::cerr << Caption << "\n" << Text << std::endl;
}

} // namespace

// --- TZRLogerWriter -------------------------------------------------------------------------

TZRLogerWriter::TZRLogerWriter(TZRLoger& Owner) : FOwner(Owner) {}

void TZRLogerWriter::Flush() noexcept {
    try {
        // The writer's mutex is deferred and locked inside the inner block so that it outlives the
        // logger's lock: producers may append again while this thread still owns the writer for
        // the whole write.
        std::unique_lock<std::recursive_mutex> Guard(FMutex, std::defer_lock);
        {
            // The logger's lock first, then ours: the order a synchronous producer also takes.
            TZRLockGuard OwnerGuard(FOwner);
            Guard.lock();
            FOwner.MoveToWriter();
        }
        // An empty buffer after the hand-over opens and creates no file.
        if (!FBuffer.empty()) {
            WriteWithRetries();
        }
    } catch (const std::exception& E) {
        FOwner.HandleError(E);
    } catch (...) {
        FOwner.HandleError(EZRLoger("Unknown error while writing the log"));
    }
}

// With RetryCount 5 there are up to five WriteToFile calls and four pauses of RetryDelay, and only
// the fifth failure is reported. Each failed attempt except the last forces a fresh name choice. A
// RetryCount of zero or less makes no attempt and returns false without reporting anything.
bool TZRLogerWriter::WriteWithRetries() {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    const std::int32_t Count = FOwner.RetryCount;
    for (std::int32_t Attempt = 1; Attempt <= Count; ++Attempt) {
        try {
            WriteToFile();
            return true;
        } catch (const std::exception& E) {
            if (Attempt == Count) {
                FOwner.HandleError(E);
            } else {
                FOwner.Pause(FOwner.RetryDelay);
                FNeedNewName = true;
            }
        }
    }
    return false;
}

void TZRLogerWriter::WriteToFile() {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    const std::string Name = GetFileName();
    FCurrentFileName = Name;
    // This one check decides whether the folder is created and whether the file is truncated and
    // given the BOM; a file holding only a BOM is rewritten from scratch.
    const bool New = IsNewFile(Name);
    if (New) {
        std::string Folder = fs::path(Name).parent_path().string();
        // Trailing separators are trimmed, but a one-character root such as "/" is kept.
        while (Folder.size() > 1 && (Folder.back() == '/' || Folder.back() == '\\')) {
            Folder.pop_back();
        }
        if (!Folder.empty()) {
            std::error_code Error;
            fs::create_directories(Folder, Error);
            // A create error is ignored when the folder exists anyway.
            if (Error && !fs::is_directory(Folder)) {
                throw EZRLoger("Error create directory \"" + Folder + "\" : " + Error.message());
            }
        }
    }
    try {
        std::ofstream File;
        // errno is reset so that the message reflects this open and not an earlier call.
        errno = 0;
        if (New) {
            File.open(Name, std::ios::binary | std::ios::out | std::ios::trunc);
        } else {
            // Opening an existing file: a file removed meanwhile fails this attempt, and the
            // next one creates it afresh.
            File.open(Name, std::ios::binary | std::ios::in | std::ios::out);
        }
        if (!File.is_open()) {
            throw EZRLoger(LastSystemErrorText(errno));
        }
        if (New) {
            if (FOwner.WriteBOM) {
                File.write(Utf8Bom.data(), static_cast<std::streamsize>(Utf8Bom.size()));
            }
            // The handler runs after the BOM and before the buffer, so whatever it writes comes
            // ahead of the first record.
            if (FOwner.OnFileCreated) {
                FOwner.OnFileCreated(FOwner, File);
            }
        } else {
            // The file is opened for in/out without append, so the position must be moved to the
            // end by hand.
            File.seekp(0, std::ios::end);
        }
        errno = 0;
        File.write(FBuffer.data(), static_cast<std::streamsize>(FBuffer.size()));
        File.flush();
        if (!File) {
            throw EZRLoger(LastSystemErrorText(errno));
        }
        // The size is checked after the write, so a file can exceed MaxFileSize by up to one
        // buffer; the flag makes the next GetFileName choose a new name.
        if (FOwner.MaxFileSize > 0) {
            const auto Size = static_cast<std::int64_t>(File.tellp());
            FNeedNewName = Size >= FOwner.MaxFileSize;
        }
        errno = 0;
        File.close();
        if (File.fail()) {
            throw EZRLoger(LastSystemErrorText(errno));
        }
        // Emptied only now: a close that failed leaves the bytes for the next attempt.
        FBuffer.clear();
    } catch (const std::exception& E) {
        // Every failure inside the block, including the EZRLoger thrown above, is rewrapped with
        // the file name. The folder error thrown earlier is not rewrapped.
        throw EZRLoger("Error write to file \"" + Name + "\": " + E.what());
    }
}

std::string TZRLogerWriter::GetFileName() {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    const std::uint8_t Granularity = FOwner.FGranularity;
    // Fast path: a name without date or time variables keeps its file until a size limit, a failed
    // attempt or a new template forces a choice.
    if (Granularity == 0 && !FNeedNewName && !FCurrentFileName.empty()) {
        return FCurrentFileName;
    }
    // Granularity 4 and above picks the name on every call. Granularity 1 to 3 picks it when the
    // day, taken as the floor of Now, differs from FLastDate.
    bool Recompute = FNeedNewName || FCurrentFileName.empty() || Granularity >= 4;
    if (Granularity >= 1 && Granularity <= 3) {
        const TDateTime Today = std::floor(Now());
        if (!Recompute) {
            Recompute = Today != FLastDate;
        }
        // The day is stored even when a choice is already forced, so the next comparison starts
        // from the right date.
        FLastDate = Today;
    }
    if (Recompute) {
        FCurrentFileName = FOwner.ExpandFileName(FOwner.FFileName);
        // A file with content is never continued after a name choice.
        if (!IsFileEmpty(FCurrentFileName)) {
            FCurrentFileName = UniqueFileName(FCurrentFileName);
        }
    }
    // Reset after any choice, so a forced choice happens only once.
    FNeedNewName = false;
    return FCurrentFileName;
}

// Reads at most four bytes. Exactly the three BOM bytes count as empty, while a fourth byte means
// content. A read error also counts as new, which makes WriteToFile truncate the file.
bool TZRLogerWriter::IsNewFile(std::string_view Name) {
    std::ifstream File(std::string(Name), std::ios::binary);
    if (!File.is_open()) {
        return true;
    }
    char Head[4] = {};
    File.read(Head, sizeof Head);
    if (File.bad()) {
        return true;
    }
    const auto Count = File.gcount();
    return Count == 0 || (Count == 3 && std::string_view(Head, 3) == Utf8Bom);
}

std::string TZRLogerWriter::CurrentFileName() const {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    return FCurrentFileName;
}

bool TZRLogerWriter::NeedNewName() const {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    return FNeedNewName;
}

TDateTime TZRLogerWriter::LastDate() const {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    return FLastDate;
}

std::size_t TZRLogerWriter::BufferSize() const {
    std::lock_guard<std::recursive_mutex> Guard(FMutex);
    return FBuffer.size();
}

// --- TZRLoger -------------------------------------------------------------------------------

TZRLoger::TZRLoger() : FWriter(std::make_unique<TZRLogerWriter>(*this)) {
    // Called from the constructor, so TZRLoger's own SetDefaults runs, not a derived override.
    SetDefaults();
}

TZRLoger::~TZRLoger() {
    Shutdown();
}

void TZRLoger::Shutdown() noexcept {
    try {
        SetActive(false);
        // A thread told to stop by HandleError has not been waited for yet.
        std::lock_guard<std::mutex> Guard(FStateMutex);
        StopThread();
    } catch (...) {
    }
}

void TZRLoger::SetDefaults() {
    FFileName = "C:\\Log.log";
    FActive = false;
    FSynchronous = false;
    WriteBOM = true;
    RetryCount = DefaultRetryCount;
    RetryDelay = DefaultRetryDelay;
    MaxFileSize = 0;
    DeactivateOnError = true;
    ErrorMode = 1;
    FGranularity = 0;
    SleepFunction = [](std::int32_t Milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
    };
    ErrorBoxFunction = DefaultErrorBox;
}

void TZRLoger::Write(const void* Buffer, std::int32_t Count) {
    // A count of zero or less, or a null buffer, appends nothing. Bytes only reach the logger's
    // buffer here; nothing is flushed.
    if (Count <= 0 || Buffer == nullptr) {
        return;
    }
    TZRLockGuard Guard(*this);
    FBuffer.append(static_cast<const char*>(Buffer), static_cast<std::size_t>(Count));
}

void TZRLoger::Write(std::string_view Bytes) {
    Write(Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
}

std::string TZRLoger::ExpandFileName(std::string_view Template) {
    return ExpandTemplate(Template);
}

std::string TZRLoger::FileName() const {
    std::lock_guard<std::recursive_mutex> Guard(FWriter->FMutex);
    return FFileName;
}

std::uint8_t TZRLoger::Granularity() const {
    std::lock_guard<std::recursive_mutex> Guard(FWriter->FMutex);
    return FGranularity;
}

void TZRLoger::SetFileName(std::string_view Name) {
    // The logger's lock is taken first and then the writer's mutex, the same order as Flush, so
    // the name cannot change during a write.
    TZRLockGuard OwnerGuard(*this);
    std::lock_guard<std::recursive_mutex> Guard(FWriter->FMutex);
    // A name that differs only in letter case keeps the current file and its state.
    if (SameTextIgnoringCase(Name, FFileName)) {
        return;
    }
    FFileName = std::string(Name);
    FWriter->FNeedNewName = true;
    FWriter->FCurrentFileName.clear();
    FGranularity = ScanGranularity(FFileName);
}

void TZRLoger::SetActive(bool Value) {
    if (InOwnWriterThread()) {
        // Waiting here would wait for ourselves; the thread ends when this flush returns.
        if (!Value) {
            Deactivate();
        } else {
            FActive = true;
        }
        return;
    }
    std::lock_guard<std::mutex> Guard(FStateMutex);
    // Setting the current value again does nothing.
    if (Value == FActive.load()) {
        return;
    }
    FActive = Value;
    // Switching off, or switching on in synchronous mode, stops any writer thread; StopThread lets
    // the thread flush what is left before it ends.
    if (!Value || FSynchronous.load()) {
        StopThread();
    } else {
        StartThread();
    }
}

void TZRLoger::SetSynchronous(bool Value) {
    std::lock_guard<std::mutex> Guard(FStateMutex);
    if (Value == FSynchronous.load()) {
        return;
    }
    FSynchronous = Value;
    // Turning synchronous mode on leaves a running thread alone; it keeps flushing until the
    // logger is switched off.
    if (!Value && FActive.load()) {
        StartThread();
    }
}

void TZRLoger::StartThread() {
    // The pointer is read under FThreadMutex, but the new thread is built outside it; callers hold
    // FStateMutex, which keeps two starts apart.
    TZRLogerThread* Existing = nullptr;
    {
        std::lock_guard<std::mutex> Guard(FThreadMutex);
        Existing = FThread.get();
    }
    if (Existing != nullptr) {
        if (!Existing->Terminated()) {
            return;
        }
        // A thread told to stop (after an error) is waited for before a new one starts.
        StopThread();
    }
    auto Thread = std::make_unique<TZRLogerThread>(*this);
    std::lock_guard<std::mutex> Guard(FThreadMutex);
    FThread = std::move(Thread);
}

void TZRLoger::StopThread() {
    TZRLogerThread* Thread = nullptr;
    {
        std::lock_guard<std::mutex> Guard(FThreadMutex);
        Thread = FThread.get();
        if (Thread == nullptr) {
            return;
        }
        Thread->Terminate();
    }
    // FStateMutex is held by the caller, so nobody else frees the thread meanwhile.
    Thread->WaitFor();
    // The thread object is moved out under FThreadMutex and destroyed after the block; its
    // destructor joins again, which returns at once because the thread has already ended.
    std::unique_ptr<TZRLogerThread> Finished;
    {
        std::lock_guard<std::mutex> Guard(FThreadMutex);
        Finished = std::move(FThread);
    }
}

bool TZRLoger::HasThread() {
    std::lock_guard<std::mutex> Guard(FThreadMutex);
    return FThread != nullptr;
}

void TZRLoger::Deactivate() noexcept {
    // Only flags the stop. The thread ends by itself after its current flush, and HasThread stays
    // true until a later StopThread.
    FActive = false;
    std::lock_guard<std::mutex> Guard(FThreadMutex);
    if (FThread) {
        FThread->Terminate();
    }
}

bool TZRLoger::InOwnWriterThread() const noexcept {
    return CurrentWriterOwner == this;
}

void TZRLoger::Pause(std::int32_t Milliseconds) {
    // A delay of zero or less, or no sleep function, returns at once.
    if (Milliseconds > 0 && SleepFunction) {
        SleepFunction(Milliseconds);
    }
}

std::int32_t TZRLoger::PendingSize() {
    TZRLockGuard Guard(*this);
    return static_cast<std::int32_t>(FBuffer.size());
}

void TZRLoger::MoveToWriter() {
    if (!FWriter) {
        return;
    }
    TZRLockGuard Guard(*this);
    std::lock_guard<std::recursive_mutex> WriterGuard(FWriter->FMutex);
    // This replaces the writer's buffer rather than appending to it, so bytes left there by a
    // failed flush are dropped here.
    FWriter->FBuffer = std::move(FBuffer);
    // Cleared explicitly, because a moved-from string is valid but its content is unspecified.
    FBuffer.clear();
}

std::string TZRLoger::CurrentFileName() const {
    return FWriter->CurrentFileName();
}

void TZRLoger::HandleError(const std::exception& E) noexcept {
    try {
        // OnError takes precedence over ErrorMode. Exceptions from the handler or the error box
        // are swallowed, and the deactivation below still happens.
        if (OnError) {
            OnError(*this, E);
        } else if (ErrorMode == 0) {
            if (ErrorBoxFunction) {
                ErrorBoxFunction(std::string("Object: ") + ClassName(),
                                 "Error write log to file \"" + FileName() + "\":\r\n" + E.what());
            }
        } else if (ErrorMode == 1) {
            std::lock_guard<std::mutex> Guard(FErrorMutex);
            FLastError = E.what();
        }
    } catch (...) {
    }
    if (DeactivateOnError) {
        // Deactivate, not SetActive(false), because waiting for the thread here could block
        // forever.
        Deactivate();
    }
}

std::string TZRLoger::LastError() const {
    std::lock_guard<std::mutex> Guard(FErrorMutex);
    return FLastError;
}

// --- TZRLogerThread -------------------------------------------------------------------------

TZRLogerThread::TZRLogerThread(TZRLoger& Owner) : FOwner(Owner), FThread([this] { Execute(); }) {}

TZRLogerThread::~TZRLogerThread() {
    // Joining here means FThread is never destroyed while it is still joinable, which would
    // terminate the program.
    Terminate();
    WaitFor();
}

void TZRLogerThread::Terminate() noexcept {
    {
        // The flag is set under FWakeMutex before notifying, so the wait predicate in Execute
        // cannot miss it.
        std::lock_guard<std::mutex> Guard(FWakeMutex);
        FTerminated = true;
    }
    FWake.notify_all();
}

bool TZRLogerThread::Terminated() const {
    std::lock_guard<std::mutex> Guard(FWakeMutex);
    return FTerminated;
}

void TZRLogerThread::WaitFor() {
    // A join from the thread itself would deadlock, so that case returns without waiting.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
        FThread.join();
    }
}

void TZRLogerThread::Execute() noexcept {
    // Marks this thread as the owner's writer, so that SetActive called from a handler on this
    // thread does not wait for itself.
    CurrentWriterOwner = &FOwner;
    try {
        TZRLogerWriter& Writer = FOwner.Writer();
        for (;;) {
            Writer.Flush();
            // The stop request is read before the buffers: bytes written before the request
            // are then seen and flushed. Read the other way round, bytes written between the
            // two reads would be left behind.
            const bool Stopping = Terminated();
            const bool LeftToWrite = Writer.BufferSize() > 0 || FOwner.PendingSize() > 0;
            if (LeftToWrite) {
                // The loop repeats without waiting while bytes remain, even after a stop request.
                continue;
            }
            if (Stopping) {
                break;
            }
            std::unique_lock<std::mutex> Guard(FWakeMutex);
            // Waits up to IdleDelay, or less when Terminate wakes it; new bytes do not wake the
            // thread.
            FWake.wait_for(Guard, FOwner.IdleDelay, [this] { return FTerminated; });
        }
    } catch (...) {
    }
    CurrentWriterOwner = nullptr;
}
