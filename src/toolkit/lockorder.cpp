#include "rv/lockorder.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rv::lockorder {

namespace {

constexpr int kRanks = static_cast<int>(Rank::count_);

const char* const kNames[kRanks] = {"none",      "fw_api",    "lc_data",    "msg_api",
                                    "log_chief", "lc_proxy",  "task_board", "task_board_data",
                                    "task_api",  "task_data", "task_start", "runnable_data"};

/// A ranked lock the thread holds.
struct Held {
    const void* lock;
    Rank rank;
    std::uint64_t epoch;  // the count of forgotten locks when it was taken
};

/// The ranked locks the calling thread holds, in the order taken (a small fixed stack: the
/// engine never nests more than a handful; deeper holds are counted, not recorded).
struct Stack {
    static constexpr int kMax = 32;
    Held held[kMax];
    int n = 0;
    int overflow = 0;
};
/// Made at the thread's first ranked take in the checked mode: a thread that takes none (and any
/// thread outside the checked mode) keeps only the pointer in its thread-local block.
thread_local std::unique_ptr<Stack> t_stack;
Stack& stack() {
    if (!t_stack) t_stack = std::make_unique<Stack>();
    return *t_stack;
}
thread_local bool t_suspended = false;

/// The pairs (held rank, taken rank) reported so far, one bit each.
std::atomic<std::uint64_t> g_reported[kRanks];
std::atomic<int> g_reports{0};
void write_all(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

/// The locks forgotten most recently (a ring), each with the count of forgotten locks after it:
/// a hold taken before a lock at its address was forgotten is a hold of that lock, which its
/// holder can no longer give. Asked only when a take would be reported, or meets a hold of its
/// own address.
struct Forgotten {
    const void* lock;
    std::uint64_t epoch;
};
constexpr std::size_t kForgotten = 1 << 14;
std::mutex g_forgotten_m;
std::vector<Forgotten> g_forgotten;  // sized at the first forget
std::atomic<std::uint64_t> g_forget_epoch{0};

bool is_forgotten(const Held& h) {
    std::lock_guard<std::mutex> g(g_forgotten_m);
    for (const Forgotten& f : g_forgotten)
        if (f.lock == h.lock && f.epoch > h.epoch) return true;
    return false;
}

/// Drops the calling thread's holds of forgotten locks; true when any was dropped.
bool drop_forgotten(Stack& s) {
    bool dropped = false;
    for (int i = 0; i < s.n && i < Stack::kMax;) {
        if (!is_forgotten(s.held[i])) {
            ++i;
            continue;
        }
        for (int j = i; j + 1 < s.n && j + 1 < Stack::kMax; ++j) s.held[j] = s.held[j + 1];
        --s.n;
        dropped = true;
    }
    return dropped;
}

/// The first hold of the calling thread that a take of rank `r` goes against, or -1.
int against_order(const Stack& s, Rank r) {
    for (int i = 0; i < s.n && i < Stack::kMax; ++i)
        if (static_cast<int>(s.held[i].rank) >= static_cast<int>(r)) return i;
    return -1;
}

/// Every pair (held rank, taken rank) met, in order or not, one bit each.
std::atomic<std::uint64_t> g_met[kRanks];

/// At the process's exit: the pairs met, one line each ("pair HELD TAKEN"), appended to the file
/// named by RV_LOCK_ORDER_PAIRS when that is set (to draw the order that the code follows).
struct PairsAtExit {
    ~PairsAtExit() {
        const char* path = std::getenv("RV_LOCK_ORDER_PAIRS");
        if (!path || !*path) return;
        std::string text;
        for (int h = 0; h < kRanks; ++h)
            for (int w = 0; w < kRanks; ++w)
                if (g_met[h].load() & (std::uint64_t(1) << w))
                    text += std::string("pair ") + kNames[h] + " " + kNames[w] + "\n";
        if (text.empty()) return;
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        write_all(fd, text);
        ::close(fd);
    }
};

/// The calling thread's Python frames, innermost last (as a traceback prints them); empty
/// without the GIL.
std::string python_stack() {
    if (!PyGILState_Check()) return "  (no Python stack: the GIL is not held)\n";
    py::error_scope keep_error;  // an error being handled stays as it is
    PyThreadState* ts = PyThreadState_Get();
    PyFrameObject* f = PyThreadState_GetFrame(ts);  // new reference or null
    std::string out;
    int depth = 0;
    while (f && depth < 64) {
        PyObject* code = reinterpret_cast<PyObject*>(PyFrame_GetCode(f));  // new reference
        py::object file = py::reinterpret_steal<py::object>(PyObject_GetAttrString(code, "co_filename"));
        py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(code, "co_name"));
        const char* file_s = file && PyUnicode_Check(file.ptr()) ? PyUnicode_AsUTF8(file.ptr()) : nullptr;
        const char* fn_s = fn && PyUnicode_Check(fn.ptr()) ? PyUnicode_AsUTF8(fn.ptr()) : nullptr;
        if (PyErr_Occurred()) PyErr_Clear();
        out.insert(0, std::string("  File \"") + (file_s ? file_s : "?") + "\", line " +
                          std::to_string(PyFrame_GetLineNumber(f)) + ", in " + (fn_s ? fn_s : "?") + "\n");
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(f);  // new reference or null
        Py_DECREF(f);
        f = back;
        ++depth;
    }
    Py_XDECREF(f);
    return out.empty() ? "  (no Python frame)\n" : out;
}

PairsAtExit g_pairs_at_exit;

/// The calling thread's native frames as "object+offset" (symbol names of the engine's hidden
/// functions come from `addr2line -f -C -e OBJECT OFFSET`).
std::string native_stack() {
    void* frames[160];
    const int n = ::backtrace(frames, 160);
    std::string out;
    char buf[64];
    for (int i = 2; i < n; ++i) {  // leaves out this function and the report
        Dl_info info{};
        if (::dladdr(frames[i], &info) && info.dli_fname) {
            const char* base = std::strrchr(info.dli_fname, '/');
            std::snprintf(
                buf, sizeof buf, "+0x%lx\n",
                static_cast<unsigned long>(reinterpret_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase)));
            out += std::string("  at ") + (base ? base + 1 : info.dli_fname) + buf;
        }
    }
    return out;
}

void report(Rank held, Rank want) {
    const int h = static_cast<int>(held), w = static_cast<int>(want);
    const std::uint64_t bit = std::uint64_t(1) << w;
    if (g_reported[h].fetch_or(bit) & bit) return;
    g_reports.fetch_add(1);
    std::string held_list;
    const Stack& st = stack();
    for (int i = 0; i < st.n && i < Stack::kMax; ++i)
        held_list += std::string(i ? ", " : "") + kNames[static_cast<int>(st.held[i].rank)];
    std::string text = "redovurava lock order: pid " + std::to_string(::getpid()) + " takes " + kNames[w] +
                       " while holding " + kNames[h] + " (held: " + held_list + ")\n";
    if (const char* ctx = std::getenv("RV_LOCK_ORDER_CONTEXT"); ctx && *ctx)
        text += std::string("  during: ") + ctx + "\n";
    text += python_stack() + native_stack();
    write_all(2, text);
    if (const char* path = std::getenv("RV_LOCK_ORDER_LOG"); path && *path) {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, text);
            ::close(fd);
        }
    }
    if (const char* v = std::getenv("RV_LOCK_ORDER_CHECK"); v && std::strcmp(v, "abort") == 0) std::abort();
}

}  // namespace

const char* name(Rank r) {
    const int i = static_cast<int>(r);
    return i >= 0 && i < kRanks ? kNames[i] : "?";
}

namespace detail {

bool read_enabled() {
    const char* v = std::getenv("RV_LOCK_ORDER_CHECK");
    return v && *v && std::strcmp(v, "0") != 0;
}

void taking(const void* lock, Rank r) {
    if (t_suspended) return;
    Stack& s = stack();
    for (int i = 0; i < s.n && i < Stack::kMax; ++i) {
        if (s.held[i].lock != lock) continue;
        if (!is_forgotten(s.held[i])) return;  // taken again: no new order
        drop_forgotten(s);                     // a new lock at a forgotten one's address
        break;
    }
    int against = against_order(s, r);
    if (against >= 0 && drop_forgotten(s)) against = against_order(s, r);
    for (int i = 0; i < s.n && i < Stack::kMax; ++i)
        g_met[static_cast<int>(s.held[i].rank)].fetch_or(std::uint64_t(1) << static_cast<int>(r),
                                                         std::memory_order_relaxed);
    if (against >= 0) report(s.held[against].rank, r);
}

void taken(const void* lock, Rank r) {
    Stack& s = stack();
    if (s.n >= Stack::kMax) {
        ++s.overflow;
        return;
    }
    s.held[s.n++] = Held{lock, r, g_forget_epoch.load()};
}

void given(const void* lock) {
    Stack& s = stack();
    for (int i = s.n - 1; i >= 0; --i) {
        if (s.held[i].lock != lock) continue;
        for (int j = i; j + 1 < s.n; ++j) s.held[j] = s.held[j + 1];
        --s.n;
        return;
    }
    if (s.overflow > 0) --s.overflow;
}

void forgotten(const void* lock) {
    std::lock_guard<std::mutex> g(g_forgotten_m);
    if (g_forgotten.empty()) g_forgotten.assign(kForgotten, Forgotten{nullptr, 0});
    const std::uint64_t epoch = g_forget_epoch.fetch_add(1) + 1;
    g_forgotten[epoch % kForgotten] = Forgotten{lock, epoch};
}

}  // namespace detail

std::string held_names() {
    std::string out;
    if (!t_stack) return out;
    for (int i = 0; i < t_stack->n; ++i) out += std::string(i ? ", " : "") + name(t_stack->held[i].rank);
    return out;
}

int reports_made() { return g_reports.load(); }

void suspend_on_this_thread(bool suspended) { t_suspended = suspended; }

}  // namespace rv::lockorder
