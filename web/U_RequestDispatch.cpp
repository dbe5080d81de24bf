/*
 * Maps method-and-path keys to request handlers and dispatches each request through that table.
 * RegisterHandler fills it at module start; ProcessRequest answers 404 when no key ends with the
 * path, 405 when the path is known but the exact method-and-path key is not, and otherwise lets
 * the handler set the status and reply. Only a 200 with a non-empty body is appended to
 * OutputData.
 */
#include "web/U_RequestDispatch.h"

#include "logging/U_LogFile.h"

#include <algorithm>
#include <map>

namespace {

constexpr std::string_view CategoryServer = "Server";

// Sorted by key, byte by byte with letter case. Filled at module start, read-only afterwards.
using THandlerTable = std::map<std::string, TRequestProcessor, std::less<>>;
THandlerTable& Handlers() {
    // Never destroyed, for the same reason as the list of connection threads.
    static auto* const table = new THandlerTable;
    return *table;
}

char LowerAscii(char C) noexcept {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C;
}

bool EndsWithNoCase(std::string_view Text, std::string_view Suffix) noexcept {
    // The size check comes first so that Text.end() minus the suffix length stays inside Text.
    return Text.size() >= Suffix.size() &&
           std::equal(Suffix.begin(), Suffix.end(), Text.end() - static_cast<long>(Suffix.size()),
                      [](char A, char B) { return LowerAscii(A) == LowerAscii(B); });
}

} // namespace

void RegisterHandler(const std::vector<std::string>& Methods, TRequestProcessor Handler,
                     const std::vector<std::string>& Paths) {
    for (const auto& method : Methods) {
        for (const auto& path : Paths) {
            // A repeated key replaces the earlier handler.
            Handlers()[method + "^" + path] = Handler;
        }
    }
}

void ClearHandlers() noexcept {
    Handlers().clear();
}

std::vector<std::string> HandlerKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, handler] : Handlers()) {
        keys.push_back(key);
    }
    return keys;
}

bool PathRegistered(std::string_view URI) {
    // The "^" prefix anchors the match: "/x" does not match the key "GET^/a/x".
    const std::string suffix = "^" + std::string(URI);
    return std::any_of(Handlers().begin(), Handlers().end(),
                       [&](const auto& Entry) { return EndsWithNoCase(Entry.first, suffix); });
}

int ProcessRequest(const TObject* Sender, std::string_view Method, std::string_view URI,
                   THeaderList& Headers, const std::string& InputData, std::string& OutputData) {
    std::string reply;
    int status = 500;
    if (!PathRegistered(URI)) {
        status = 404;
    } else {
        // This lookup is exact and case-sensitive, so "GET" "/API" with only "GET^/api" registered
        // passes PathRegistered yet gets 405.
        const auto entry = Handlers().find(std::string(Method) + "^" + std::string(URI));
        if (entry == Handlers().end()) {
            status = 405;
        } else {
            entry->second(Method, URI, InputData, Headers, reply, status);
        }
    }
    // No handler ran, so Headers still holds the request's lines; clearing keeps them out of the
    // reply.
    if (status == 404 || status == 405) {
        Headers.clear();
    }
    WriteLog(Sender, "Reply: Status = " + std::to_string(status), 3, CategoryServer,
             JoinLines(Headers));
    if (status == 200 && !reply.empty()) {
        OutputData += reply;
        WriteLog(Sender, "Reply [" + std::string(Method) + "]: WriteBuffer done.", 3,
                 CategoryServer, reply);
    }
    return status;
}
