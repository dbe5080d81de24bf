// Plug-in libraries with one fault each, built for the host's tests and loaded by the real
// loader. KRX_TD_FAULT names the fault (a TFault member). Each library keeps a journal of what
// it was asked, which a test reads through the extra export TD_ReadJournal while it holds its
// own reference to the library.

#include "plugins/KRXPluginInterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

enum class TFault {
    MissingExport, // WS_Execute is not exported
    InitThrows,    // WS_Initialize throws a C++ exception
    SizeZero,      // the size query succeeds with size 0
    SizeNegative,  // the size query fails
    FetchNegative, // the fetch fails after a good size query
    ExecThrows,    // WS_ExecuteEx throws a C++ exception
    ZeroBytes,     // the reply holds zero bytes, also at its end
    Slow,          // the command is a number of milliseconds to sleep
    Recorder,      // journals every argument; replies with the command bytes as passed
};

#ifndef KRX_TD_FAULT
#error "KRX_TD_FAULT must name the fault of this library"
#endif
constexpr TFault Fault = TFault::KRX_TD_FAULT;

// Any thread.
std::mutex JournalLock;
std::string Journal;

void Note(std::string_view Line) {
    std::lock_guard lock(JournalLock);
    Journal.append(Line);
    Journal += '\n';
}

std::string Hex(const char* Bytes, std::size_t Size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < Size; ++i) {
        const auto b = static_cast<unsigned char>(Bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The reply of each library to a well-formed command.
std::string ReplyFor(std::string_view Command, std::int32_t CommandSize) {
    switch (Fault) {
    case TFault::ZeroBytes:
        return std::string("\0A\0\0B\0", 6);
    case TFault::Recorder:
        // Every byte the host passed, the terminating zero included.
        return std::string(Command.data(), static_cast<std::size_t>(CommandSize));
    case TFault::Slow: {
        const int ms = std::atoi(std::string(Command).c_str());
        return "slept " + std::to_string(ms);
    }
    default:
        return "echo:" + std::string(Command);
    }
}

std::atomic<int> Running{0};

std::int32_t Execute(const char* Command, std::int32_t CommandSize, char* Reply,
                     std::int32_t* ReplySize, std::int32_t Mode) {
    if (Fault == TFault::Recorder) {
        char line[160];
        std::snprintf(line, sizeof line, "mode=%d size=%d reply=%s in=%d", Mode, CommandSize,
                      Reply == nullptr ? "null" : "buffer", *ReplySize);
        std::string entry = line;
        entry += " cmd=" + Hex(Command, static_cast<std::size_t>(CommandSize));
        if (Reply != nullptr) {
            // The host's buffer is a string: one zero byte follows the reply size.
            entry += Reply[*ReplySize] == '\0' ? " tail=0" : " tail=?";
        }
        Note(entry);
    }
    if (Fault == TFault::ExecThrows) {
        throw std::runtime_error("command refused by the library");
    }
    const std::string_view command(Command, static_cast<std::size_t>(CommandSize) - 1);
    if (Mode == WS_MODE_SIZE_QUERY) {
        if (Fault == TFault::SizeNegative) {
            Note("query failed");
            return -1;
        }
        if (Fault == TFault::SizeZero) {
            Note("query 0");
            *ReplySize = 0;
            return 0;
        }
        if (Fault == TFault::Slow) {
            const int now = ++Running;
            Note("begin " + std::string(command) + " running=" + std::to_string(now));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(Command)));
            Note("end " + std::string(command));
            --Running;
        }
        *ReplySize = static_cast<std::int32_t>(ReplyFor(command, CommandSize).size());
        return 0;
    }
    if (Fault == TFault::SizeZero) {
        Note("fetch");
    }
    const std::string reply = ReplyFor(command, CommandSize);
    if (Fault == TFault::FetchNegative) {
        std::memcpy(Reply, "bad", std::min<std::size_t>(3, static_cast<std::size_t>(*ReplySize)));
        return -7;
    }
    if (static_cast<std::size_t>(*ReplySize) < reply.size()) {
        return -2;
    }
    std::memcpy(Reply, reply.data(), reply.size());
    return 0;
}

} // namespace

KRX_PLUGIN_EXPORT std::int32_t WS_Initialize() {
    Note("init");
    if (Fault == TFault::InitThrows) {
        throw std::runtime_error("initialization refused");
    }
    return 0;
}

#if !KRX_TD_MISSING_EXPORT
KRX_PLUGIN_EXPORT std::int32_t WS_Execute() {
    Note("WS_Execute");
    return -1;
}
#endif

// Exceptions deliberately cross the C boundary in the ExecThrows library: the host must survive
// a library that lets one escape.
KRX_PLUGIN_EXPORT std::int32_t WS_ExecuteEx(const char* Command, std::int32_t CommandSize,
                                            char* Reply, std::int32_t* ReplySize,
                                            std::int32_t Mode) {
    return Execute(Command, CommandSize, Reply, ReplySize, Mode);
}

KRX_PLUGIN_EXPORT std::int32_t WS_Shutdown() {
    Note("shutdown");
    return 0;
}

// Copies up to Size bytes of the journal into Buffer; returns the journal's full length.
KRX_PLUGIN_EXPORT std::int32_t TD_ReadJournal(char* Buffer, std::int32_t Size) {
    std::lock_guard lock(JournalLock);
    if (Buffer != nullptr && Size > 0) {
        std::memcpy(Buffer, Journal.data(),
                    std::min(Journal.size(), static_cast<std::size_t>(Size)));
    }
    return static_cast<std::int32_t>(Journal.size());
}

// Empties the journal (a test starts from a clean one while it holds the library).
KRX_PLUGIN_EXPORT void TD_ClearJournal() {
    std::lock_guard lock(JournalLock);
    Journal.clear();
}
