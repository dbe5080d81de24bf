#pragma once

#include "support/ZRObject.h"

#include <mutex>

// Base of the objects that several threads use at once. Owns one reentrant lock: a thread that
// holds it may lock again without waiting and must unlock as often as it locked.
class TZRThreadSafetyClass : public TObject {
public:
    TZRThreadSafetyClass() = default;
    TZRThreadSafetyClass(const TZRThreadSafetyClass&) = delete;
    TZRThreadSafetyClass& operator=(const TZRThreadSafetyClass&) = delete;
    ~TZRThreadSafetyClass() override = default;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TZRThreadSafetyClass"; }

    // Waits without a time limit while another thread holds the lock.
    virtual void Lock() { FLock.lock(); }
    virtual void Unlock() { FLock.unlock(); }

    // Satisfies the standard lockable shape so std::lock_guard / std::unique_lock pair the calls.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex FLock;
};

// Pairs Lock with Unlock for a scope, so an exception between them still releases the lock.
class TZRLockGuard {
public:
    explicit TZRLockGuard(TZRThreadSafetyClass& Owner) : FOwner(Owner) { FOwner.Lock(); }
    TZRLockGuard(const TZRLockGuard&) = delete;
    TZRLockGuard& operator=(const TZRLockGuard&) = delete;
    ~TZRLockGuard() { FOwner.Unlock(); }

private:
    TZRThreadSafetyClass& FOwner;
};
