// Whether host code may have run: one count per thread that every road able to run Python code
// or give up the GIL advances, and the records of answers carried over a stretch of C++ while it
// has not moved.
//
// A fast path (a send, a task's start) reads an answer once (what a look-up found, whether a
// gate was open) and uses it again later, as long as no Python code can have run in between: no
// class, instance or engine state the answer rests on can have changed then. The count says so.
// The toolkit's roads advance it: a read or a call by name (rv::by_name, rv::call_by_name,
// rv::getattr_or_none of an object of a class written in Python or bound by the engine), a call
// of application code (call_app), a dictionary look-up whose key is not an exact int or str
// (rv::dict_item), a comparison or truth test of anything but a plain value (rv::compare,
// rv::truth), a wait or any GIL release (NoGil, so every wait of rv/sync.hpp), the release of an
// object that may be its last reference (rv::release), every collection of the host's cycle
// collector (it may run any `__del__`), and every report (the logging front's report tap, which
// each report passes once). A C-level host call takes the toolkit's road for it too
// (rv::call_method, rv::call_method_vector, rv::call_host, rv::call_host_vector, rv::by_name_or_none,
// rv::instance_of);
// outside the toolkit nothing calls hostran::advance() itself unless tools/advance-allowed.txt
// lists the site with its reason (tools/check_layers.py).
//
// Per thread is enough: another thread's Python code can run only while this thread gives the
// GIL up, which is a road itself.
//
// Carried<T> (an answer) and Since (a stretch without an answer) remember the count when set;
// they stand (`valid()`) while it has not moved. In the checked mode (RV_LOCK_ORDER_CHECK, unless
// RV_CARRIED_CHECK is "0") a record also remembers two counts, compared at each of its reads: the
// Python functions its thread entered (the lock-order check's code-start hook counts them) and the
// GIL's hand-overs to other threads (the interpreter's own count, rv/hostapi.hpp), which any code
// another thread ran meanwhile moves, whatever gave the GIL up (a C callable called directly, a
// host call that releases it). A record found valid while either moved is reported ("carries an answer over
// Python code" or "over a hand-over of the GIL", with the record's site), which finds a road that
// does not advance; reading a record's value while it does not stand is reported too. Outside the
// checked mode an advance is one thread-local increment and a use one compare.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#ifndef RV_EXPORT
#define RV_EXPORT __attribute__((visibility("default")))
#endif

namespace rv::hostran {

using Count = std::uint64_t;

namespace detail {
// Both counts are initial-exec: a send reads them dozens of times, each read one load at a fixed
// offset from the thread pointer (the library's thread-locals sit in the static block, which its
// other initial-exec counters need already).
/// The calling thread's count of roads taken.
RV_EXPORT extern thread_local Count t_ran __attribute__((tls_model("initial-exec")));
/// The calling thread's count of Python functions entered, as the checked mode's hook saw them.
RV_EXPORT extern thread_local Count t_code_starts __attribute__((tls_model("initial-exec")));
/// Whether the checked mode is on (set once, at the library's load).
RV_EXPORT extern bool g_checked;
/// What the checked mode watches on the calling thread: the Python functions it entered (the low
/// half) and the GIL's hand-overs to other threads (the high half), each modulo 2^32. GIL held.
RV_EXPORT Count watched();
/// Sets the checked mode's code-start hook for the calling thread (once), answers watched().
RV_EXPORT Count watched_from_now();
/// Reports a record of `site` found valid although what the thread watches moved from `was` to
/// `now` since it was set (Python code started, or another thread took the GIL).
RV_EXPORT void report_missed_advance(const char* site, Count was, Count now);
/// Reports a read of the value of a record of `site` that does not stand.
RV_EXPORT void report_stale_read(const char* site);
/// Has the host's cycle collector advance the collecting thread's count (the engine's set-up).
RV_EXPORT void watch_collections();
}  // namespace detail

/// Whether this process checks carried answers (the checked mode, read at the library's load).
inline bool checked() { return __builtin_expect(detail::g_checked, false); }

/// The calling thread's count now.
inline Count now() { return detail::t_ran; }

/// A road that may run Python code or give the GIL up is taken (before or after it runs).
inline void advance() { ++detail::t_ran; }

/// Whether `o` is a plain value whose truth, hash and comparisons run no Python code: None, or an
/// exact bool, int, float or str.
inline bool plain(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    return o == Py_None || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type || t == &PyFloat_Type;
}

/// An attribute of `o` is read (found or not): a road where `o`'s class is a heap type (written in
/// Python, or bound by the engine, whose Python subclass may replace the member).
inline void note_read_of(PyObject* o) {
    if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE)) advance();
}

/// A stretch of the calling thread that began at `start()`: `valid()` while no road was taken
/// since. Bound to the thread that started it. `site` names it in the checked mode's reports.
class Since {
public:
    explicit Since(const char* site) : site_(site) {}
    Since(const char* site, bool started) : site_(site) {
        if (started) start();
    }

    /// Begins the stretch now.
    [[gnu::always_inline]] void start() {
        at_ = now();
        if (checked()) watched_ = detail::watched_from_now();
    }
    /// Ends it: not valid until started again.
    void drop() { at_ = kUnset; }
    /// Whether the stretch began and no road was taken since.
    [[gnu::always_inline]] bool valid() const {
        if (at_ != now()) return false;
        if (checked()) check_watched();
        return true;
    }
    const char* site() const { return site_; }

private:
    [[gnu::noinline, gnu::cold]] void check_watched() const {
        const Count now = detail::watched();
        if (now == watched_) return;
        detail::report_missed_advance(site_, watched_, now);
        watched_ = now;  // (reported once for this stretch)
    }

    static constexpr Count kUnset = ~Count(0);  ///< never a count (it would take centuries of roads)
    Count at_ = kUnset;
    mutable Count watched_ = 0;
    const char* site_;
};

/// An answer of type T read at one point of the calling thread, which stands for the same
/// question asked again while no road was taken since (`valid()`). `get()` reads it; in the
/// checked mode reading one that does not stand is reported.
template <class T>
class Carried {
public:
    explicit Carried(const char* site) : since_(site) {}
    Carried(const char* site, T value) : since_(site) { set(std::move(value)); }

    /// Keeps `value` as read now.
    void set(T value) {
        value_ = std::move(value);
        since_.start();
    }
    /// Forgets the answer (the value stays until set again, but no longer stands).
    void drop() { since_.drop(); }
    bool valid() const { return since_.valid(); }
    /// The answer (meant for a valid record).
    const T& get() const {
        if (checked() && !since_.valid()) detail::report_stale_read(since_.site());
        return value_;
    }
    /// The answer where it stands, else `otherwise`.
    T value_or(T otherwise) const { return since_.valid() ? value_ : otherwise; }

private:
    Since since_;
    T value_{};
};

}  // namespace rv::hostran
