#pragma once

#include <cstdint>

// The interface between the host and a plug-in library: four exports with the C calling
// convention. The host owns all memory on both sides of a call; a library allocates nothing
// the host frees. Sizes, statuses and modes are 32-bit signed; pointers are native.

// Modes of WS_ExecuteEx.
inline constexpr std::int32_t WS_MODE_SIZE_QUERY = 1; // Reply is null; store the reply size
inline constexpr std::int32_t WS_MODE_FETCH = 2;      // write the reply into Reply

extern "C" {
// Called once after each successful load, before any command; its result is not read.
using TWS_Initialize = std::int32_t (*)();
// Must be exported but is never called.
using TWS_Execute = std::int32_t (*)();
// Runs one command. CommandSize counts the command bytes plus the terminating zero byte, which
// is present. A negative result is a failure; zero or positive is success.
using TWS_ExecuteEx = std::int32_t (*)(const char* Command, std::int32_t CommandSize, char* Reply,
                                       std::int32_t* ReplySize, std::int32_t Mode);
// Called before each unload; its result is not read.
using TWS_Shutdown = std::int32_t (*)();
}

// The export names, in binding order.
inline constexpr const char* WS_EXPORT_NAMES[] = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx",
                                                  "WS_Shutdown"};

// Marks a function as one of the library's exports.
#define KRX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
