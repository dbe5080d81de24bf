/*
 * Normalizes domain text to a lowercase host, optionally with its port, and keeps trusted-domain
 * lists. TBaseDomainList is a string list whose methods each hold FLock for the whole operation.
 * TDomainList keeps the raw entries and derives FOrigins, the normalized hosts, which origin,
 * referer and allow-origin checks match against. Writers serialize on FWriteLock. TDomainListPlus
 * asks a confirm handler about unknown hosts. Concurrent asks for one host are merged through
 * FPending, and waiters sleep on a condition variable until TReleaseWaiters publishes the answer.
 */
#include "settings/U_DomainList.h"

#include "logging/U_LogFile.h"
#include "settings/U_DelimitedText.h"

#include <algorithm>
#include <utility>

namespace {

bool IsBlank(char C) noexcept {
    return static_cast<unsigned char>(C) <= 32;
}

char LowerAscii(char C) noexcept {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}

std::string_view TrimBlanks(std::string_view S) noexcept {
    while (!S.empty() && IsBlank(S.front())) {
        S.remove_prefix(1);
    }
    while (!S.empty() && IsBlank(S.back())) {
        S.remove_suffix(1);
    }
    return S;
}

bool SameText(std::string_view A, std::string_view B) noexcept {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return LowerAscii(X) == LowerAscii(Y);
           });
}

// Removes the first occurrence of Scheme, compared ignoring letter case, wherever it stands.
void RemoveFirstIgnoringCase(std::string& S, std::string_view Scheme) {
    if (S.size() < Scheme.size()) {
        return;
    }
    for (std::size_t I = 0; I + Scheme.size() <= S.size(); ++I) {
        if (SameText(std::string_view(S).substr(I, Scheme.size()), Scheme)) {
            S.erase(I, Scheme.size());
            return;
        }
    }
}

} // namespace

std::string NormalizeDomain(std::string_view S, bool KeepPort) {
    std::string Result(TrimBlanks(S));
    RemoveFirstIgnoringCase(Result, "http://");
    RemoveFirstIgnoringCase(Result, "https://");
    // The scheme is removed first; otherwise the slashes of "//" would cut the text before the
    // host.
    if (const auto Slash = Result.find('/'); Slash != std::string::npos) {
        Result.erase(Slash);
    }
    if (!KeepPort) {
        // "[::1]:8080": the colons of an IPv6 literal are not a port separator.
        std::size_t From = 0;
        // For "[::1]:8080" the search starts at the ']' at index 4 and finds the port colon at 5,
        // leaving "[::1]".
        if (!Result.empty() && Result.front() == '[') {
            if (const auto Close = Result.find(']'); Close != std::string::npos) {
                From = Close;
            }
        }
        if (const auto Colon = Result.find(':', From); Colon != std::string::npos) {
            Result.erase(Colon);
        }
    }
    // Only A to Z are lowered; UTF-8 bytes above 127 pass unchanged.
    std::transform(Result.begin(), Result.end(), Result.begin(), LowerAscii);
    return Result;
}

// --- TBaseDomainList ------------------------------------------------------------------------

std::size_t TBaseDomainList::Count() const {
    std::lock_guard Guard(FLock);
    return FItems.size();
}

// Returns a copy, so callers can iterate without holding FLock.
std::vector<std::string> TBaseDomainList::Strings() const {
    std::lock_guard Guard(FLock);
    return FItems;
}

void TBaseDomainList::SetStrings(std::vector<std::string> Items) {
    std::lock_guard Guard(FLock);
    FItems = std::move(Items);
}

void TBaseDomainList::Add(std::string Item) {
    std::lock_guard Guard(FLock);
    FItems.push_back(std::move(Item));
}

void TBaseDomainList::Clear() {
    std::lock_guard Guard(FLock);
    FItems.clear();
}

std::string TBaseDomainList::DelimitedText() const {
    std::lock_guard Guard(FLock);
    return DelimitedJoin(FItems);
}

void TBaseDomainList::SetDelimitedText(std::string_view Text) {
    auto Items = DelimitedSplit(Text);
    std::lock_guard Guard(FLock);
    FItems = std::move(Items);
}

int TBaseDomainList::IndexOf(std::string_view S) const {
    std::lock_guard Guard(FLock);
    for (std::size_t I = 0; I < FItems.size(); ++I) {
        if (SameText(FItems[I], S)) {
            return static_cast<int>(I);
        }
    }
    return -1;
}

void TBaseDomainList::RemoveBlank() {
    std::lock_guard Guard(FLock);
    // Walking backwards keeps the indexes still to be visited valid after an erase; entries that
    // hold only blanks go too.
    for (std::size_t I = FItems.size(); I > 0; --I) {
        if (TrimBlanks(FItems[I - 1]).empty()) {
            FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(I - 1));
        }
    }
}

// --- TDomainList ----------------------------------------------------------------------------

bool TDomainList::SetDomains(std::string_view Text) {
    std::lock_guard Guard(FWriteLock);
    // The comparison is on exact text: with ["a","b"] stored, "a;b" changes nothing and returns
    // false, while "a; b" counts as a change and rebuilds.
    if (Text == DelimitedText()) {
        return false;
    }
    SetDelimitedText(Text);
    // FWriteLock is held across both steps, so no other writer can change the raw list between
    // them and leave FOrigins out of step with it.
    RebuildOrigins();
    return true;
}

void TDomainList::UpdateOrigins() {
    std::lock_guard Guard(FWriteLock);
    RebuildOrigins();
}

// Both callers hold FWriteLock. Each entry is reduced to its host without a port, and blanks left
// after the scheme is removed are trimmed; entries with no host are left out.
void TDomainList::RebuildOrigins() {
    RemoveBlank();
    std::vector<std::string> Hosts;
    for (const auto& Item : Strings()) {
        std::string Host(TrimBlanks(NormalizeDomain(Item, false)));
        if (!Host.empty()) {
            Hosts.push_back(std::move(Host));
        }
    }
    FOrigins.SetStrings(std::move(Hosts));
}

void TDomainList::AddTrusted(const std::string& Domain) {
    std::lock_guard Guard(FWriteLock);
    Add(Domain);
    // The raw entry keeps whatever port Domain has, while FOrigins gets only the host.
    FOrigins.Add(NormalizeDomain(Domain, false));
}

bool TDomainList::OriginKnown(std::string_view Address) const {
    return FOrigins.IndexOf(NormalizeDomain(Address, false)) >= 0;
}

bool TDomainList::CheckPage(std::string_view Origin, std::string_view Referer,
                            std::string& Page) const {
    if (Origin.empty() && Referer.empty()) {
        return false;
    }
    // The referer is preferred, and Page is set even when it is not known, so a caller can ask
    // about it.
    Page = std::string(Referer.empty() ? Origin : Referer);
    return OriginKnown(Page);
}

bool TDomainList::IsTrusted(std::string_view Origin, std::string_view Referer) {
    std::string Page;
    return CheckPage(Origin, Referer, Page);
}

bool TDomainList::RefererAllowed(std::string_view Referer) const {
    // An empty list admits every referer.
    if (Referer.empty() || FOrigins.Count() == 0) {
        return true;
    }
    return OriginKnown(Referer);
}

std::string TDomainList::AllowOriginValue(std::string_view Origin) const {
    // The origin is echoed verbatim when its host is known; "null" refuses it.
    if (Origin.empty() || FOrigins.Count() == 0) {
        return "*";
    }
    return OriginKnown(Origin) ? std::string(Origin) : std::string("null");
}

// --- TDomainListPlus ------------------------------------------------------------------------

void TDomainListPlus::SetOnConfirmDomain(TOnConfirmDomain Handler) {
    std::lock_guard Guard(FEventLock);
    FOnConfirmDomain = std::move(Handler);
}

void TDomainListPlus::SetOnNewDomain(TOnNewDomain Handler) {
    std::lock_guard Guard(FEventLock);
    FOnNewDomain = std::move(Handler);
}

bool TDomainListPlus::HasOnConfirmDomain() const {
    std::lock_guard Guard(FEventLock);
    return static_cast<bool>(FOnConfirmDomain);
}

bool TDomainListPlus::IsTrusted(std::string_view Origin, std::string_view Referer) {
    std::string Page;
    if (CheckPage(Origin, Referer, Page)) {
        return true;
    }
    if (!HasOnConfirmDomain()) {
        return false;
    }
    // A request that names no page (or a page without a host) has nothing the user could
    // judge and nothing to remember: it is refused without asking. So is the origin "null" of
    // sandboxed frames and local files: it names no domain, and trusting it once would admit
    // every such page from then on.
    const std::string Domain = NormalizeDomain(Page, true);
    const std::string Host = NormalizeDomain(Domain, false);
    if (Host.empty() || Host == "null") {
        return false;
    }
    return AskUser(Page, Domain);
}

bool TDomainListPlus::AskUser(const std::string& Page, const std::string& Domain) {
    const std::string Host = NormalizeDomain(Domain, false);
    std::unique_lock Lock(FEventLock);
    // The handler is copied under the lock but is called only after unlocking, so setters and
    // other requests are never blocked behind the user's answer.
    const TOnConfirmDomain Confirm = FOnConfirmDomain;
    if (!Confirm) {
        return false;
    }
    if (const auto It = FPending.find(Host); It != FPending.end()) {
        // Another request from this host is already asking: share its answer.
        const std::shared_ptr<TPendingAsk> Ask = It->second;
        // The wait releases FEventLock while sleeping and returns once the asker's TReleaseWaiters
        // sets Done.
        Ask->Answered.wait(Lock, [&Ask] { return Ask->Done; });
        return Ask->Answer;
    }
    // A question about this host may have closed between our check and taking the lock.
    if (Origins().IndexOf(Host) >= 0) {
        return true;
    }
    const auto Ask = std::make_shared<TPendingAsk>();
    // Registered before unlocking, so any later request for this host waits on this question
    // instead of asking again.
    FPending.emplace(Host, Ask);
    Lock.unlock();

    bool Answer = false;
    {
        // Whatever happens here, the requests waiting for this question get an answer.
        const TReleaseWaiters Release{*this, Host, *Ask, Answer};
        if (Confirm(Page, Domain)) {
            // The host joins Origins before the waiting requests wake, so they find it trusted.
            AddTrusted(Domain);
            Answer = true;
        }
    }
    if (!Answer) {
        WriteLog(this, "Trusted domain CANCELED: " + Domain, 1, "PluginHost");
        return false;
    }
    TOnNewDomain NewDomain;
    {
        std::lock_guard Guard(FEventLock);
        // Copied under the lock and called outside it, like the confirm handler.
        NewDomain = FOnNewDomain;
    }
    if (NewDomain) {
        NewDomain();
    }
    WriteLog(this, "Trusted domain ADDED: " + Domain, 2, "PluginHost");
    return true;
}

TDomainListPlus::TReleaseWaiters::~TReleaseWaiters() {
    std::lock_guard Guard(List.FEventLock);
    Ask.Done = true;
    Ask.Answer = Answer;
    // Erasing the entry lets the next ask about this host start afresh. The waiters and the asker
    // each hold their own shared_ptr, so Ask outlives the erase.
    List.FPending.erase(Host);
    Ask.Answered.notify_all();
}
