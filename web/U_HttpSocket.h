#pragma once

#include "platform/Socket.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The socket of one server connection as the HTTP exchange sees it: reads lines and exact byte
// counts with a time limit for each wait, keeping whatever arrived beyond the current read for
// the next one, and sends. The bytes travel through a transport (plain TCP, or TLS once the
// secure connection has replaced it). Used by one thread at a time.
class TConnectionSocket {
public:
    explicit TConnectionSocket(std::unique_ptr<krx::platform::TTransport> Transport);

    // Receives one line. A line ends only with CR LF (a lone CR or LF belongs to the line) and is
    // returned without it. Each wait for further data lasts at most Timeout and starts again
    // whenever data arrives; the line has no length limit. On a time-out, a closed connection or
    // an error the result is empty and LastError() says why; the bytes received so far stay
    // buffered.
    std::string RecvLine(std::chrono::milliseconds Timeout);

    // Appends exactly Count bytes to Data: buffered bytes first, then from the transport, each
    // wait lasting at most Timeout. Data grows as bytes arrive, never ahead of them. Returns the
    // number appended; less than Count only with LastError() set.
    std::size_t RecvExact(std::string& Data, std::size_t Count, std::chrono::milliseconds Timeout);

    // Sends all of Data; false with LastError() set on failure.
    bool Send(std::string_view Data);

    // Every receive and send first clears the error, as the exchange checks it after each step.
    [[nodiscard]] int LastError() const noexcept { return FLastError; }
    [[nodiscard]] const std::string& LastErrorText() const noexcept { return FLastErrorText; }

    // The transport may be swapped for one that wraps it (the TLS layer after its handshake);
    // bytes already buffered stay in front of whatever the new one delivers.
    [[nodiscard]] krx::platform::TTransport& Transport() noexcept { return *FTransport; }
    [[nodiscard]] std::unique_ptr<krx::platform::TTransport> TakeTransport() noexcept;
    void SetTransport(std::unique_ptr<krx::platform::TTransport> Transport) noexcept;
    [[nodiscard]] std::size_t BufferedSize() const noexcept { return FBuffer.size() - FStart; }

private:
    // Receives one piece into the buffer; false (error recorded) when nothing came.
    bool Fill(std::chrono::milliseconds Timeout);
    void ResetError() noexcept;
    void TakeError();

    std::unique_ptr<krx::platform::TTransport> FTransport;
    std::string FBuffer;       // received, not yet consumed: FBuffer[FStart..]
    std::size_t FStart = 0;    // first unconsumed byte
    std::size_t FLineScan = 0; // bytes after FStart already searched for CR LF
    int FLastError = 0;
    std::string FLastErrorText;
};
