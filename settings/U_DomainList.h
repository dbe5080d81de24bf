#pragma once

#include "support/ZRObject.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The host name of a domain entry or page address: blanks trimmed, the first "http://" and then
// the first "https://" removed (any letter case), the path cut, the port cut unless KeepPort,
// ASCII letters in lower case. A bracketed IPv6 literal keeps its colons; only a port after the
// closing bracket is cut.
[[nodiscard]] std::string NormalizeDomain(std::string_view S, bool KeepPort);

// An unsorted string list that allows duplicates, read and written as delimited text (";" as
// delimiter, the double quote as quote character). Every member locks the list for its own
// duration, so any thread may call any member.
class TBaseDomainList : public TObject {
public:
    TBaseDomainList() = default;
    TBaseDomainList(const TBaseDomainList&) = delete;
    TBaseDomainList& operator=(const TBaseDomainList&) = delete;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TBaseDomainList"; }

    [[nodiscard]] std::size_t Count() const;
    [[nodiscard]] std::vector<std::string> Strings() const;
    void SetStrings(std::vector<std::string> Items);
    void Add(std::string Item);
    void Clear();
    [[nodiscard]] std::string DelimitedText() const;
    void SetDelimitedText(std::string_view Text);
    // Index of the first item equal to S ignoring ASCII letter case; -1 when there is none.
    [[nodiscard]] int IndexOf(std::string_view S) const;
    // Removes, from the last item to the first, every item that is empty after trimming.
    void RemoveBlank();

private:
    mutable std::mutex FLock;
    std::vector<std::string> FItems; // any thread, under FLock
};

// The trusted domains as entered, plus Origins: the host name of each item, which alone decides
// whether a page is trusted.
class TDomainList : public TBaseDomainList {
public:
    TDomainList() = default;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TDomainList"; }

    [[nodiscard]] const TBaseDomainList& Origins() const noexcept { return FOrigins; }

    // The text form of the setting "Domains": replaces the items and rebuilds Origins unless the
    // text equals the current delimited text. True when the list was replaced.
    bool SetDomains(std::string_view Text);
    // Rebuilds Origins from the items (blank items are removed from the items first).
    void UpdateOrigins();

    // Page := Referer, or Origin when Referer is empty; true when the page's host is trusted.
    // False without touching Page when both are empty.
    bool CheckPage(std::string_view Origin, std::string_view Referer, std::string& Page) const;
    [[nodiscard]] virtual bool IsTrusted(std::string_view Origin, std::string_view Referer);
    [[nodiscard]] bool RefererAllowed(std::string_view Referer) const;
    // The value of "Access-Control-Allow-Origin": "*" when Origin or Origins is empty, Origin
    // exactly as received when its host is trusted, otherwise "null".
    [[nodiscard]] std::string AllowOriginValue(std::string_view Origin) const;

protected:
    // Appends an entry and its host name as one step, so that a text replacement running at
    // the same time never leaves the two lists out of step.
    void AddTrusted(const std::string& Domain);

private:
    void RebuildOrigins(); // FWriteLock held
    [[nodiscard]] bool OriginKnown(std::string_view Address) const;

    // Serialises the writers that change items and Origins together: the main thread's text
    // replacement and the connection threads' appends after a consent. Readers take only the
    // lock of Origins.
    std::mutex FWriteLock;
    TBaseDomainList FOrigins;
};

// (Page, Domain) -> true to trust and add Domain. Called on a connection thread, which waits.
using TOnConfirmDomain = std::function<bool(std::string_view APage, std::string_view ADomain)>;
// A domain was added by confirmation. Called on the connection thread that added it.
using TOnNewDomain = std::function<void()>;

// The trusted-domain list that can ask the user about a page it does not trust yet.
class TDomainListPlus : public TDomainList {
public:
    TDomainListPlus() = default;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TDomainListPlus"; }

    [[nodiscard]] bool IsTrusted(std::string_view Origin, std::string_view Referer) override;

    // The main window assigns the events when it binds the settings and clears them (empty
    // function) when it unbinds them; a confirmation already running keeps its copy.
    void SetOnConfirmDomain(TOnConfirmDomain Handler);
    void SetOnNewDomain(TOnNewDomain Handler);
    [[nodiscard]] bool HasOnConfirmDomain() const;

private:
    // One question to the user, shared by every request from the same host that arrives while
    // it is open.
    struct TPendingAsk {
        bool Done = false;
        bool Answer = false;
        std::condition_variable Answered;
    };

    // Closes a question: records the answer (false unless set) and wakes the waiting requests.
    struct TReleaseWaiters {
        TDomainListPlus& List;
        const std::string& Host;
        TPendingAsk& Ask;
        const bool& Answer;
        ~TReleaseWaiters();
    };

    bool AskUser(const std::string& Page, const std::string& Domain);

    mutable std::mutex FEventLock;
    TOnConfirmDomain FOnConfirmDomain; // main thread writes, connection threads copy; FEventLock
    TOnNewDomain FOnNewDomain;         // main thread writes, connection threads copy; FEventLock
    // Open questions by host name; connection threads, under FEventLock.
    std::map<std::string, std::shared_ptr<TPendingAsk>> FPending;
};
