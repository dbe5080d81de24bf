#include "web/U_RequestHandlers.h"

#include "host/U_PluginHost.h"
#include "settings/U_DomainList.h"

#include <algorithm>

namespace {

bool HasControlCharacter(std::string_view Text) noexcept {
    return std::any_of(Text.begin(), Text.end(), [](char C) {
        const auto c = static_cast<unsigned char>(C);
        return c < 0x20 || c == 0x7F;
    });
}

// The trusted-domain list of the running host; null while there is no host.
TDomainList* HostDomainList() {
    return Host ? &Host->Settings().Server().DomainList() : nullptr;
}

} // namespace

bool CheckOrigin(TDomainList& DomainList, THeaderList& AHeaders, int& AResult) {
    const std::string origin = GetHeaderValue("origin", AHeaders);
    const std::string referer = GetHeaderValue("referer", AHeaders);
    // A header line ends only with CR LF, so an Origin may hold a lone LF or other control
    // characters; such a text must neither reach a reply header nor the user's question.
    const bool originClean = !HasControlCharacter(origin);
    bool trusted = false;
    if (originClean) {
        trusted = DomainList.IsTrusted(origin, referer) && DomainList.RefererAllowed(referer);
    } else if (!referer.empty()) {
        // The Referer alone identifies the page then.
        trusted = DomainList.IsTrusted({}, referer) && DomainList.RefererAllowed(referer);
    }
    AHeaders.clear();
    if (!trusted) {
        AResult = 403;
        return false;
    }
    std::string allowOrigin = DomainList.AllowOriginValue(origin);
    if (!originClean && allowOrigin != "*") {
        allowOrigin = "null";
    }
    AHeaders.push_back("Access-Control-Allow-Origin: " + allowOrigin);
    AHeaders.emplace_back("Access-Control-Allow-Headers: content-type, x-compress");
    AHeaders.emplace_back("Content-Type: text/html");
    return true;
}

void HandleOptions(std::string_view, std::string_view, std::string_view, THeaderList& AHeaders,
                   std::string&, int& AResult) {
    TDomainList* list = HostDomainList();
    if (list == nullptr) {
        AHeaders.clear();
        return;
    }
    if (CheckOrigin(*list, AHeaders, AResult)) {
        AResult = 200;
    }
}

void HandlePost(std::string_view, std::string_view, std::string_view Data, THeaderList& AHeaders,
                std::string& AReply, int& AResult) {
    TDomainList* list = HostDomainList();
    if (list == nullptr) {
        AHeaders.clear();
        return;
    }
    if (CheckOrigin(*list, AHeaders, AResult) && Host->ProcessCommand(std::string(Data), AReply)) {
        AResult = 200;
    }
}
