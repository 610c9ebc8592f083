// Counts the scopes open on one counter: each holder adds one for as long as it lives, so
// that the owner can tell whether any is still open (a slot inside a nested event loop, say).
// The counter belongs to one thread.
#pragma once

namespace zv {

class ScopedCount {
public:
    explicit ScopedCount(int& count) : mCount(count) { ++mCount; }
    ~ScopedCount() { --mCount; }
    ScopedCount(const ScopedCount&) = delete;
    ScopedCount& operator=(const ScopedCount&) = delete;

private:
    int& mCount;
};

} // namespace zv
