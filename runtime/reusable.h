// A container kept from call to call on this thread, so that it keeps the room it has grown to
// and a hot path stops allocating. A nested use while it is taken (a call that re-enters the
// same code) gets an empty one of its own instead. `Tag` tells the uses apart.
#pragma once

template <typename T, typename Tag>
class thread_reusable {
public:
    thread_reusable() : taken_(!busy()) {
        if (taken_) busy() = true;
    }
    ~thread_reusable() {
        if (taken_) busy() = false;
    }
    thread_reusable(const thread_reusable&) = delete;
    thread_reusable& operator=(const thread_reusable&) = delete;

    T& get() { return taken_ ? kept() : own_; }

private:
    static T& kept() {
        thread_local T t;
        return t;
    }
    static bool& busy() {
        thread_local bool b = false;
        return b;
    }
    bool taken_;
    T own_;
};
