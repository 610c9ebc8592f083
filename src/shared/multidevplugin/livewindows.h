// The windows (or views) of one kind that are alive, so that a device listener registered
// with a window's address reaches it only while it exists. A device refuses to remove a listener
// while its mutex stays taken (a running acquisition can hold it for seconds), so a window
// may end with its listener still registered: the listener then finds the window gone and
// does nothing. Header-only; one registry per window type.
#pragma once

#include <mutex>
#include <set>

template <class TWindow>
class LiveWindows
{
public:
    static void add(TWindow* window)
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        windows().insert(window);
    }
    // Waits for a call that is reaching the window to end.
    static void remove(TWindow* window)
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        windows().erase(window);
    }
    // At the plug-in's load: the registry is built then, so that exit() destroys it only after
    // the program's exit hook, whose shutdown deletes the windows, has run.
    static void build()
    {
        lock();
        windows();
    }
    // Runs fn(window) while the window is alive and cannot end; false when it is gone.
    template <class Fn>
    static bool with(void* window, Fn&& fn)
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        auto it = windows().find(static_cast<TWindow*>(window));
        if (it == windows().end())
            return false;
        fn(*it);
        return true;
    }

private:
    static std::recursive_mutex& lock()
    {
        static std::recursive_mutex m;
        return m;
    }
    static std::set<TWindow*>& windows()
    {
        static std::set<TWindow*> s;
        return s;
    }
};
