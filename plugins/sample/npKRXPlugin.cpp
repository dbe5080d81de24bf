// The sample plug-in library: JSON commands in, JSON replies out (see README.md).

#include "plugins/KRXPluginInterface.h"
#include "plugins/sample/SampleCommands.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace {

// Statuses for calls that are themselves wrong; a command the library cannot run is still
// answered with status 0 or 1 and an error reply.
constexpr std::int32_t StatusOk = 0;
constexpr std::int32_t StatusCommandFailed = 1;
constexpr std::int32_t StatusNoSizePointer = -1;
constexpr std::int32_t StatusBadMode = -2;
constexpr std::int32_t StatusNoCommand = -3;
constexpr std::int32_t StatusNoBuffer = -4;
constexpr std::int32_t StatusBufferTooSmall = -5;
constexpr std::int32_t StatusInternal = -6;

// A reply computed by a size query and waiting for its fetch. The host asks for the size and
// then fetches with the same command on the same thread; keeping the reply between the two
// makes "random" and "sleep" run once per command and keeps the fetched length equal to the
// queried one. Entries are per thread, so parallel commands never see each other's replies.
struct TPending {
    std::string Command;
    std::string Reply;
    std::int32_t Status = StatusOk;
};

// Touched by every thread that calls WS_ExecuteEx; guarded by PendingLock.
std::mutex PendingLock;
std::unordered_map<std::thread::id, TPending> Pending;

void ClearPending() {
    std::lock_guard lock(PendingLock);
    Pending.clear();
}

TPending Compute(std::string_view Command) {
    TPending result;
    result.Command.assign(Command);
    bool ok = false;
    result.Reply = RunSampleCommand(Command, ok);
    if (result.Reply.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        ok = false;
        result.Reply = R"({"ok":false,"error":"Reply too large"})";
    }
    result.Status = ok ? StatusOk : StatusCommandFailed;
    return result;
}

std::int32_t Execute(const char* Command, std::int32_t CommandSize, char* Reply,
                     std::int32_t* ReplySize, std::int32_t Mode) {
    if (ReplySize == nullptr) {
        return StatusNoSizePointer;
    }
    if (Mode != WS_MODE_SIZE_QUERY && Mode != WS_MODE_FETCH) {
        return StatusBadMode;
    }
    if (Command == nullptr || CommandSize < 1) {
        return StatusNoCommand;
    }
    // The size counts the terminating zero byte, which is not part of the command.
    const std::string_view command(Command, static_cast<std::size_t>(CommandSize) - 1);
    const auto self = std::this_thread::get_id();

    if (Mode == WS_MODE_SIZE_QUERY) {
        TPending computed = Compute(command);
        const auto size = static_cast<std::int32_t>(computed.Reply.size());
        const auto status = computed.Status;
        {
            std::lock_guard lock(PendingLock);
            Pending[self] = std::move(computed);
        }
        *ReplySize = size;
        return status;
    }

    if (Reply == nullptr) {
        return StatusNoBuffer;
    }
    TPending reply;
    bool found = false;
    {
        std::lock_guard lock(PendingLock);
        if (auto it = Pending.find(self); it != Pending.end()) {
            if (it->second.Command == command) {
                reply = std::move(it->second);
                found = true;
            }
            Pending.erase(it);
        }
    }
    if (!found) {
        // A fetch without a matching size query: run the command now.
        reply = Compute(command);
    }
    if (*ReplySize < 0 || static_cast<std::size_t>(*ReplySize) < reply.Reply.size()) {
        return StatusBufferTooSmall;
    }
    std::memcpy(Reply, reply.Reply.data(), reply.Reply.size());
    *ReplySize = static_cast<std::int32_t>(reply.Reply.size());
    return reply.Status;
}

} // namespace

KRX_PLUGIN_EXPORT std::int32_t WS_Initialize() {
    try {
        ClearPending();
    } catch (...) {
        return StatusInternal;
    }
    return StatusOk;
}

// Kept for the interface; the host never calls it.
KRX_PLUGIN_EXPORT std::int32_t WS_Execute() {
    return StatusBadMode;
}

KRX_PLUGIN_EXPORT std::int32_t WS_ExecuteEx(const char* Command, std::int32_t CommandSize,
                                            char* Reply, std::int32_t* ReplySize,
                                            std::int32_t Mode) {
    // Nothing may unwind into the caller, which may not be C++ at all.
    try {
        return Execute(Command, CommandSize, Reply, ReplySize, Mode);
    } catch (...) {
        return StatusInternal;
    }
}

KRX_PLUGIN_EXPORT std::int32_t WS_Shutdown() {
    try {
        ClearPending();
    } catch (...) {
        return StatusInternal;
    }
    return StatusOk;
}

static_assert(std::is_same_v<decltype(&WS_Initialize), TWS_Initialize>);
static_assert(std::is_same_v<decltype(&WS_Execute), TWS_Execute>);
static_assert(std::is_same_v<decltype(&WS_ExecuteEx), TWS_ExecuteEx>);
static_assert(std::is_same_v<decltype(&WS_Shutdown), TWS_Shutdown>);
