#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krx::platform {

// One running instance per executable file name and user. The first start holds a lock and
// listens on a per-user local socket named from the key; a later start finds the lock taken,
// hands its arguments over the socket and ends. The lock dies with its process, so whatever a
// killed instance left behind never blocks the next start.
//
// Where: $XDG_RUNTIME_DIR when set, else "<temporary folder>/krx-<uid>"; the folder must belong
// to the user and be closed to everybody else (it is created with mode 0700 when missing). Only
// peers running as the same user are heard.

// Waits of the hand-over; settable for tests.
inline constexpr std::chrono::milliseconds DefaultInstanceReadTimeout{2000};
inline constexpr std::chrono::milliseconds DefaultInstanceConnectTimeout{10000};
// Largest argument list a later instance may hand over, in bytes.
inline constexpr std::size_t MaxHandedOverBytes = 64 * 1024;

class TSingleInstance {
public:
    // Receives the argument list of a later instance; runs on the instance's receiver thread.
    using TArgumentsHandler = std::function<void(std::vector<std::string> Arguments)>;

    enum class TStartResult {
        sirRunning,     // this process is the running instance now
        sirHandedOver,  // another instance runs and took our arguments
        sirOtherFailed, // another instance runs but the hand-over did not get through
        sirFailed,      // no lock or socket could be set up (see ErrorText)
    };

    // Key: the executable's file name. Folder: where the lock and socket live; empty = the
    // per-user default above.
    explicit TSingleInstance(std::string_view Key, std::string_view Folder = {});
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;
    ~TSingleInstance(); // stops receiving and gives the instance up

    // Becomes the running instance (then OnArguments is called for every later start), or hands
    // Arguments to the one that runs. Call once.
    TStartResult Start(const std::vector<std::string>& Arguments, TArgumentsHandler OnArguments);

    // Stops hearing later starts but keeps the instance: a later start now waits (up to its
    // connect wait) until Stop releases the lock, and then runs itself. The program calls it
    // when its end begins, so that no hand-over is taken that nobody would act on.
    void StopReceiving() noexcept;
    // Stops the receiver thread, removes the socket and releases the lock; safe to repeat.
    void Stop() noexcept;

    [[nodiscard]] std::string SocketPath() const;
    [[nodiscard]] std::string ErrorText() const;

    void SetTimeouts(std::chrono::milliseconds Read, std::chrono::milliseconds Connect) noexcept;

    // The default folder for this user (created on first use when missing); empty when it is
    // unusable (wrong owner or open to others).
    [[nodiscard]] static std::string DefaultFolder();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace krx::platform
