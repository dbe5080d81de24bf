#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace krx::platform {

bool ResolveIPv4(std::string_view Name, std::vector<std::string>& Addresses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const std::string name(Name);
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    bool any = false;
    std::string previous;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
            continue;
        }
        // Without a socket type the resolver repeats each address once per type (stream,
        // datagram, raw); one entry per address is what callers expect.
        if (any && previous == text) {
            continue;
        }
        previous = text;
        Addresses.emplace_back(text);
        any = true;
    }
    return any;
}

} // namespace krx::platform
