/*
 * Buffers the bytes that arrive from the connection's transport so that line reads and exact-count
 * reads can be mixed on one connection. FBuffer holds the received data, FStart marks how much of
 * it is consumed, and FLineScan records how far a pending line has already been searched. Fill is
 * the only step that receives: it compacts the buffer before each piece and records the
 * transport's error when nothing arrives. RecvLine, RecvExact and Send each clear the error first,
 * so LastError afterwards describes only that call.
 */
#include "web/U_HttpSocket.h"

#include <algorithm>

using krx::platform::TTransport;

namespace {
// Bytes asked of the transport per receive; the buffer grows only by what actually arrives.
constexpr std::size_t ReceivePieceSize = 64 * 1024;
} // namespace

TConnectionSocket::TConnectionSocket(std::unique_ptr<TTransport> Transport)
    : FTransport(std::move(Transport)) {}

std::unique_ptr<TTransport> TConnectionSocket::TakeTransport() noexcept {
    return std::move(FTransport);
}

void TConnectionSocket::SetTransport(std::unique_ptr<TTransport> Transport) noexcept {
    FTransport = std::move(Transport);
}

void TConnectionSocket::ResetError() noexcept {
    FLastError = 0;
    FLastErrorText.clear();
}

// Runs right after a failing transport call. Fill and Send clear the transport's error just before
// that call, so a code left from an earlier call cannot show up here.
void TConnectionSocket::TakeError() {
    FLastError = FTransport->LastError();
    FLastErrorText = FTransport->LastErrorText();
    if (FLastError == 0) {
        // A transport that failed without saying why still must not look like success.
        FLastError = krx::platform::SocketClosedErrorCode();
        FLastErrorText = krx::platform::SocketErrorText(FLastError);
    }
}

bool TConnectionSocket::Fill(std::chrono::milliseconds Timeout) {
    // Drop consumed bytes before growing, so a long exchange does not keep its history.
    if (FStart > 0 && FStart == FBuffer.size()) {
        FBuffer.clear();
        FStart = 0;
    } else if (FStart >= ReceivePieceSize && FStart * 2 >= FBuffer.size()) {
        FBuffer.erase(0, FStart);
        FStart = 0;
    }
    const std::size_t old = FBuffer.size();
    // Grows by a whole piece and then shrinks to what arrived: 500 bytes buffered and 100 received
    // leaves a size of 600.
    FBuffer.resize(old + ReceivePieceSize);
    FTransport->ClearLastError();
    const std::size_t n = FTransport->RecvSome(FBuffer.data() + old, ReceivePieceSize, Timeout);
    FBuffer.resize(old + n);
    if (n == 0) {
        TakeError();
        return false;
    }
    return true;
}

std::string TConnectionSocket::RecvLine(std::chrono::milliseconds Timeout) {
    ResetError();
    for (;;) {
        const std::string_view pending(FBuffer.data() + FStart, FBuffer.size() - FStart);
        // Resume the search one byte early: a CR may have ended the previous piece.
        const std::size_t from = FLineScan > 0 ? FLineScan - 1 : 0;
        const std::size_t end = pending.find("\r\n", from);
        if (end != std::string_view::npos) {
            std::string line(pending.substr(0, end));
            FStart += end + 2;
            FLineScan = 0;
            return line;
        }
        FLineScan = pending.size();
        if (!Fill(Timeout)) {
            return {};
        }
    }
}

std::size_t TConnectionSocket::RecvExact(std::string& Data, std::size_t Count,
                                         std::chrono::milliseconds Timeout) {
    ResetError();
    std::size_t done = 0;
    while (done < Count) {
        if (FStart == FBuffer.size() && !Fill(Timeout)) {
            break;
        }
        // Takes what is buffered, up to what is still missing. A failed Fill leaves the bytes
        // already appended in Data and consumed.
        const std::size_t take = std::min(Count - done, FBuffer.size() - FStart);
        Data.append(FBuffer, FStart, take);
        FStart += take;
        done += take;
    }
    FLineScan = 0;
    return done;
}

bool TConnectionSocket::Send(std::string_view Data) {
    ResetError();
    FTransport->ClearLastError();
    if (!FTransport->SendAll(Data)) {
        TakeError();
        return false;
    }
    return true;
}
