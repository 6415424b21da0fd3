#include "rv/lockorder.hpp"

#include <frameobject.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rv/hostapi.hpp"
#include "rv/hostran.hpp"

namespace rv::lockorder {

namespace {

constexpr int kRanks = static_cast<int>(Rank::count_);

#define RV_LOCK_RANK_NAME(rank, kind, hosts, lock, made_in) #rank,
const char* const kNames[kRanks] = {"none", RV_LOCK_RANKS(RV_LOCK_RANK_NAME)};
#undef RV_LOCK_RANK_NAME

/// One bit per rank, of one thread's record (a code object's note, read and written under the GIL).
using RankMask = std::bitset<kRanks>;

/// One bit per rank, set by any thread: the records of the ranks taken, met and reported.
class RankBits {
public:
    /// Sets the bit of rank `r`; answers whether it was set before.
    bool set(int r, std::memory_order order = std::memory_order_relaxed) {
        const std::uint64_t bit = std::uint64_t(1) << (r % 64);
        return words_[r / 64].fetch_or(bit, order) & bit;
    }
    bool has(int r) const { return (words_[r / 64].load() >> (r % 64)) & 1; }

private:
    std::atomic<std::uint64_t> words_[(kRanks + 63) / 64] = {};
};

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
RankBits g_reported[kRanks];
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
    for (int i = 0; i < s.n && i < Stack::kMax; ++i) {
        const Rank h = s.held[i].rank;
        if (is_leaf(h) || (!is_leaf(r) && static_cast<int>(h) >= static_cast<int>(r))) return i;
    }
    return -1;
}

/// Every pair (held rank, taken rank) met, in order or not, one bit each.
RankBits g_met[kRanks];

/// Every rank taken, one bit each.
RankBits g_taken_ranks;

/// Appends `text` to the file named by the environment variable `var`, when that is set.
void append_to_named_file(const char* var, const std::string& text) {
    const char* path = std::getenv(var);
    if (!path || !*path || text.empty()) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, text);
    ::close(fd);
}

/// At the process's exit: the pairs met, one line each ("pair HELD TAKEN"), appended to the file
/// named by RV_LOCK_ORDER_PAIRS when that is set (to draw the order that the code follows); and
/// the ranks taken, one line each ("rank NAME"), appended to the file named by RV_LOCK_ORDER_RANKS
/// when that is set (to show every rank met by a run).
struct PairsAtExit {
    ~PairsAtExit() {
        std::string pairs, ranks;
        for (int h = 0; h < kRanks; ++h) {
            for (int w = 0; w < kRanks; ++w)
                if (g_met[h].has(w)) pairs += std::string("pair ") + kNames[h] + " " + kNames[w] + "\n";
            if (g_taken_ranks.has(h)) ranks += std::string("rank ") + kNames[h] + "\n";
        }
        append_to_named_file("RV_LOCK_ORDER_PAIRS", pairs);
        append_to_named_file("RV_LOCK_ORDER_RANKS", ranks);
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

/// The names of the ranks the calling thread holds, outermost first, joined by ", ".
std::string held_list(const Stack& st) {
    std::string out;
    for (int i = 0; i < st.n && i < Stack::kMax; ++i)
        out += std::string(i ? ", " : "") + kNames[static_cast<int>(st.held[i].rank)];
    return out;
}

/// Writes a report whose first line is `head` (the context, the Python and native stacks follow)
/// into RV_LOCK_ORDER_LOG and on stderr (`on_stderr`: always, else only when no file is named),
/// counts it, and aborts in the abort mode.
void emit(std::string text, bool on_stderr) {
    g_reports.fetch_add(1);
    if (const char* ctx = std::getenv("RV_LOCK_ORDER_CONTEXT"); ctx && *ctx)
        text += std::string("  during: ") + ctx + "\n";
    text += python_stack() + native_stack();
    const char* path = std::getenv("RV_LOCK_ORDER_LOG");
    if (on_stderr || !path || !*path) write_all(2, text);
    if (path && *path) {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, text);
            ::close(fd);
        }
    }
    if (const char* v = std::getenv("RV_LOCK_ORDER_CHECK"); v && std::strcmp(v, "abort") == 0) std::abort();
}

/// Reports the take of rank `want` (`how`: "takes ", or "waits for the turn " for a wait for
/// another thread's turn) against the hold of rank `held`, once per pair of ranks and process.
void report(Rank held, Rank want, const char* how) {
    const int h = static_cast<int>(held), w = static_cast<int>(want);
    if (g_reported[h].set(w, std::memory_order_seq_cst)) return;
    emit("redovurava lock order: pid " + std::to_string(::getpid()) + " " + how + kNames[w] + " while holding " +
             (is_leaf(held) ? "the leaf " : "") + kNames[h] + " (held: " + held_list(stack()) + ")\n",
         true);
}

// ---- application code under a ranked lock ---------------------------------------------------

/// The host modules whose Python code the engine runs on purpose (their functions' own code is
/// not reported; what they run in turn is): threads made and looked up, the weak sets threading
/// keeps them in, enumeration members made from their values, and the sockets the log reader
/// makes and closes itself (a viewer dropped while a line is written under a lock), the path
/// functions of `os.path`, and the import system's own steps (a lazily imported module's code is reported as what it
/// is). Host modules the engine calls on purpose under one rank alone are that rank's `hosts`.
constexpr const char* kAllowedHostModules[] = {"threading",
                                               "_weakrefset",
                                               "enum",
                                               "socket",
                                               "posixpath",
                                               "genericpath",
                                               "importlib._bootstrap",
                                               "importlib._bootstrap_external"};

bool appcode_on() {
    static const bool on = [] {
        if (!enabled()) return false;
        const char* v = std::getenv("RV_APPCODE_CHECK");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

thread_local bool t_hooked = false;        // the code-start hook was set for this thread (or all)
thread_local bool t_hook_pending = false;  // a first ranked take came without the GIL
thread_local bool t_in_check = false;      // a code check of this thread runs (not checked again)

/// The ranked locks a thread holds: how many, and the innermost of them.
struct Followed {
    int n = 0;
    Rank innermost = Rank::none;
};
Followed followed(const Stack& s) {
    Followed f;
    f.n = s.n < Stack::kMax ? s.n : Stack::kMax;
    if (f.n > 0) f.innermost = s.held[f.n - 1].rank;
    return f;
}

/// Whether the calling thread holds a ranked lock (the application-code check follows every rank).
bool holds_followed_rank() {
    const Stack* s = t_stack.get();
    return s && s->n > 0;
}

/// The engine's own Python files: those under the package trees of the library's packages.
const std::vector<std::string>& engine_file_prefixes() {
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> out;
        Dl_info info{};
        if (!::dladdr(reinterpret_cast<void*>(&detail::read_enabled), &info) || !info.dli_fname) return out;
        const std::string lib = info.dli_fname;  // <root>/redovurava/_qrte/_lib/libredovurava.so
        const std::size_t at = lib.rfind("/redovurava/_qrte/_lib/");
        if (at == std::string::npos) return out;
        const std::string root = lib.substr(0, at);
        out.push_back(root + "/redovurava/");
        out.push_back(root + "/quarvex/");
        return out;
    }();
    return prefixes;
}

/// The file of host module `name` once the host has loaded it (no import); for a package, the
/// folder of its tree, ending in '/'. Empty while the host has not loaded it.
constexpr const char* kNoFile = "\x01";  // a loaded module that has no file

const std::string& host_module_path(const char* name) {
    static std::unordered_map<std::string, std::string> paths;  // under the GIL
    std::string& p = paths[name];
    if (!p.empty()) return p;
    // read from sys.modules as it is: no wait for a module another thread imports, no Python code
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed or null
    if (!mod || mod == Py_None) {
        PyErr_Clear();
        return p;
    }
    // a loaded module without a file (a frozen or built-in one) is noted as such, looked up once
    PyObject* f = PyObject_GenericGetAttr(mod, py::str("__file__").ptr());
    if (f && PyUnicode_Check(f)) {
        const char* file = PyUnicode_AsUTF8(f);
        if (file) p = file;
    }
    Py_XDECREF(f);
    if (PyErr_Occurred()) PyErr_Clear();
    if (p.empty()) p = kNoFile;
    static const std::string kInit = "/__init__.py";
    if (p.size() > kInit.size() && p.compare(p.size() - kInit.size(), kInit.size(), kInit) == 0)
        p.resize(p.size() - kInit.size() + 1);
    return p;
}

/// Whether `file` holds the code of host module `name` (of its tree, for a package); a frozen
/// module's code names its module in its file ("<frozen importlib._bootstrap>").
bool is_host_file(const char* name, const std::string& file) {
    static const std::string kFrozen = "<frozen ";
    if (file.compare(0, kFrozen.size(), kFrozen) == 0)
        return file.size() == kFrozen.size() + std::strlen(name) + 1 &&
               file.compare(kFrozen.size(), std::strlen(name), name) == 0 && file.back() == '>';
    const std::string& p = host_module_path(name);
    if (p.empty() || p == kNoFile) return false;
    return p.back() == '/' ? file.compare(0, p.size(), p) == 0 : file == p;
}

bool is_allowed_host_file(const std::string& file) {
    for (const char* m : kAllowedHostModules)
        if (is_host_file(m, file)) return true;
    return false;
}

#define RV_LOCK_RANK_HOSTS(rank, kind, hosts, lock, made_in) hosts,
/// The host modules the engine calls on purpose under each rank (the list's `hosts`), by rank.
const char* const kRankHosts[kRanks] = {"", RV_LOCK_RANKS(RV_LOCK_RANK_HOSTS)};
#undef RV_LOCK_RANK_HOSTS

/// Whether `file` holds code of a host module the engine calls on purpose while `r` is the
/// innermost lock it holds.
bool is_rank_host_file(Rank r, const std::string& file) {
    const char* hosts = kRankHosts[static_cast<int>(r)];
    while (*hosts) {
        const char* end = std::strchr(hosts, ' ');
        const std::string name = end ? std::string(hosts, end) : std::string(hosts);
        if (!name.empty() && is_host_file(name.c_str(), file)) return true;
        if (!end) break;
        hosts = end + 1;
    }
    return false;
}

/// A string attribute of a code object ("" when it has none).
std::string code_text(PyObject* code, const char* attr) {
    py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttrString(code, attr));
    if (!v) {
        PyErr_Clear();
        return "";
    }
    if (PyLong_Check(v.ptr())) return std::to_string(PyLong_AsLong(v.ptr()));
    const char* t = PyUnicode_Check(v.ptr()) ? PyUnicode_AsUTF8(v.ptr()) : nullptr;
    if (!t) PyErr_Clear();
    return t ? t : "";
}

/// Whether `file` holds code of the host's standard library (frozen modules included; what is
/// installed into it, in site-packages or dist-packages, is not).
bool is_stdlib_file(const std::string& file) {
    if (file.compare(0, 8, "<frozen ") == 0) return true;
    static const std::string lib = [] {
        const std::string& os = host_module_path("os");  // <lib>/os.py
        const std::size_t at = os.rfind('/');
        return at == std::string::npos ? std::string() : os.substr(0, at + 1);
    }();
    if (lib.empty() || file.compare(0, lib.size(), lib) != 0) return false;
    return file.find("/site-packages/", lib.size() - 1) == std::string::npos &&
           file.find("/dist-packages/", lib.size() - 1) == std::string::npos;
}

/// Whether code of file `file` with module globals `globals` is a constructor that the standard
/// library's named tuples generate (no file of its own, its module named "namedtuple_" and the type).
bool is_named_tuple_code(const std::string& file, PyObject* globals) {
    if (file != "<string>") return false;
    PyObject* name = globals && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
    const char* t = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!t) PyErr_Clear();
    return t && std::strncmp(t, "namedtuple_", 11) == 0;
}

/// Whether `file` holds the engine's own Python code or an allowed host module's.
bool is_engines_file(const std::string& file) {
    for (const std::string& p : engine_file_prefixes())
        if (file.compare(0, p.size(), p) == 0) return true;
    return is_allowed_host_file(file);
}

/// What the check knows of a code object, noted at its first start under a ranked lock and kept in
/// the code object's extra slot (released with it): where its file lies, the ranks under whose
/// hosts it is, and the ranks under which its entry was decided already. A code's entry under a
/// rank is decided once, at its first entry under that rank (a report, or none: host code, or code
/// inside application code entered under the same locks); later entries under that rank are not
/// looked into again. Read and written under the GIL.
struct CodeNote {
    enum Kind : std::uint8_t { app, own, stdlib };  // own: the engine's or an allowed host module's
    Kind kind = app;
    RankMask rank_hosts;  // the ranks whose `hosts` hold the code
    RankMask decided;     // the ranks under which its entry was decided
    RankMask by_host;     // ... and found host code the engine calls on purpose
};

void free_note(void* note) { delete static_cast<CodeNote*>(note); }

/// The note of `code` (made at its first look-up; `globals`, or else `frame`'s, name a generated
/// constructor's module). Where the host keeps no note, `scratch` is filled and answered.
CodeNote& note_of(PyObject* code, PyObject* globals, PyFrameObject* frame, CodeNote& scratch) {
    static const Py_ssize_t slot = hostapi::code_extra_slot(&free_note);
    if (slot >= 0)
        if (void* v = hostapi::code_extra(code, slot)) return *static_cast<CodeNote*>(v);
    CodeNote note;
    const std::string file = code_text(code, "co_filename");
    bool named_tuple = false;
    if (file == "<string>") {
        PyObject* g = globals ? globals : frame ? PyFrame_GetGlobals(frame) : nullptr;  // new reference from the frame
        named_tuple = is_named_tuple_code(file, g);
        if (!globals) Py_XDECREF(g);
    }
    note.kind = is_engines_file(file)                 ? CodeNote::own
                : is_stdlib_file(file) || named_tuple ? CodeNote::stdlib
                                                      : CodeNote::app;
    for (int r = 1; r < kRanks; ++r)
        if (*kRankHosts[r] && is_rank_host_file(static_cast<Rank>(r), file)) note.rank_hosts.set(r);
    if (slot >= 0) {
        auto* kept = new CodeNote(note);
        if (hostapi::set_code_extra(code, slot, kept)) return *kept;
        delete kept;
    }
    scratch = note;
    return scratch;
}

/// Whether the nearest frame below `caller` (itself included) that is not the standard library's
/// is host code the engine calls on purpose under `r`: the standard library's code such host code
/// runs in turn (a selector its wait makes, a temporary folder, the constructor of a named tuple
/// the library made) is part of that call.
bool called_by_host_code(PyFrameObject* caller, Rank r) {
    if (!caller) return false;
    Py_INCREF(caller);
    PyFrameObject* f = caller;
    bool by_host = false;
    for (int depth = 0; f && depth < 64; ++depth) {
        PyCodeObject* c = PyFrame_GetCode(f);  // new reference
        CodeNote scratch;
        const CodeNote& note = note_of(reinterpret_cast<PyObject*>(c), nullptr, f, scratch);
        Py_DECREF(c);
        if (note.kind == CodeNote::own || note.rank_hosts.test(static_cast<int>(r))) {
            by_host = true;
            break;
        }
        if (note.kind != CodeNote::stdlib) break;
        PyFrameObject* back = PyFrame_GetBack(f);  // new reference or null
        Py_DECREF(f);
        f = back;
    }
    Py_XDECREF(f);
    return by_host;
}

/// The name of the module whose globals are `globals` (its `__name__`), "?" when it has none.
std::string module_of(PyObject* globals) {
    PyObject* name = globals && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
    const char* t = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!t) PyErr_Clear();
    return t ? t : "?";
}

std::mutex g_code_sites_m;
std::set<std::string> g_code_sites;  // "rank module:qualname" reported so far

/// A frame of application code that the calling thread entered under its ranked locks, with the
/// number of them it held then: code that such a frame runs in turn, with no engine lock taken
/// since, is part of that entry (the engine entered the frame, not the code it calls). Identity
/// only, never dereferenced; forgotten once the thread holds no ranked lock. A frame that returned
/// and whose address a later frame of the same code takes stands for that one (the same site).
struct Entered {
    const void* frame;
    const void* code;
    int holds;
};
thread_local std::vector<Entered> t_entered;
constexpr std::size_t kEnteredKept = 64;  // the latest entries only: a walk stays short

/// Whether the frame `caller` (the caller of code that starts now, or null) or a frame below it
/// is application code the thread entered while holding the `holds` ranked locks it holds now.
bool inside_entered(PyFrameObject* caller, int holds) {
    if (t_entered.empty() || !caller) return false;
    Py_INCREF(caller);
    PyFrameObject* f = caller;
    bool inside = false;
    for (int depth = 0; f && depth < 256 && !inside; ++depth) {
        PyCodeObject* c = PyFrame_GetCode(f);  // new reference
        for (const Entered& e : t_entered)
            if (e.frame == f && e.code == c && e.holds == holds) inside = true;
        Py_DECREF(c);
        PyFrameObject* back = PyFrame_GetBack(f);  // new reference or null
        Py_DECREF(f);
        f = back;
    }
    Py_XDECREF(f);
    return inside;
}

/// Reports code object `code` (of the module whose globals are `globals`) entered under the held
/// locks `held` of stack `s`, once per innermost held rank and code name ("module:qualname", the
/// key a list of known sites names it by).
void report_site(PyObject* code, PyObject* globals, const Stack& s, Followed held, const char* how) {
    const Rank innermost = held.innermost;
    const std::string name = module_of(globals) + ":" + code_text(code, "co_qualname");
    {
        std::lock_guard<std::mutex> g(g_code_sites_m);
        if (!g_code_sites.insert(std::string(kNames[static_cast<int>(innermost)]) + " " + name).second) return;
    }
    emit("redovurava lock order: pid " + std::to_string(::getpid()) + " " + how + " application code while holding " +
             kNames[static_cast<int>(innermost)] + " (held: " + held_list(s) + ")\n  code: " + name + ", file \"" +
             code_text(code, "co_filename") + "\", line " + code_text(code, "co_firstlineno") + "\n",
         false);  // a process whose output a test reads keeps its stderr its own
}

/// Code object `code` of the module whose globals are `globals` enters on the calling thread,
/// which holds a ranked lock, in the frame `frame` (null: not made yet) called from `caller`
/// (`how`: "runs", from the code-start hook, or "calls", from call_app): reported unless it is the
/// engine's own or runs inside application code entered under the same locks, once per innermost
/// held rank and code, the code named as "module:qualname"
/// (the key a list of known sites names it by), its entry under a rank decided once (CodeNote).
/// True when the code is the engine's own, or host code the engine calls on purpose under the lock.
bool code_entered(PyObject* code, PyObject* globals, PyFrameObject* frame, PyFrameObject* caller, const char* how) {
    if (t_in_check || t_suspended) return false;
    t_in_check = true;
    py::error_scope keep_error;
    CodeNote scratch;
    CodeNote& note = note_of(code, globals, frame, scratch);
    if (note.kind == CodeNote::own) {
        t_in_check = false;
        return true;
    }
    Stack& s = stack();
    Followed held = followed(s);
    const int bit = static_cast<int>(held.innermost);
    if (held.n == 0 || note.rank_hosts.test(bit) || note.by_host.test(bit)) {
        t_in_check = false;
        return held.n > 0;  // host code the engine calls on purpose under this lock
    }
    if (!note.decided.test(bit)) {
        note.decided.set(bit);
        if (note.kind == CodeNote::stdlib && called_by_host_code(caller, held.innermost)) {
            note.by_host.set(bit);
            t_in_check = false;
            return true;
        }
        if (!inside_entered(caller, held.n)) {
            if (drop_forgotten(s)) held = followed(s);  // holds of locks gone for good do not count
            if (held.n > 0) report_site(code, globals, s, held, how);
        }
    }
    // the frame is application code entered under these locks: what it runs in turn is part of it
    if (frame && held.n > 0) {
        if (t_entered.size() >= kEnteredKept) t_entered.erase(t_entered.begin());  // long returned
        t_entered.push_back(Entered{frame, code, held.n});
    }
    t_in_check = false;
    return false;
}

/// The last Python code the hook saw start on the calling thread (a reference kept): what a report
/// of a carried answer names as the code that took no road.
thread_local PyObject* t_last_code = nullptr;
void saw_code(PyObject* code) {
    Py_INCREF(code);
    Py_XSETREF(t_last_code, code);
}

/// The code-start hook before 3.12: the calling thread's profile function.
int profile_hook(PyObject*, PyFrameObject* frame, int what, PyObject*) {
    if (what != PyTrace_CALL) return 0;
    ++hostran::detail::t_code_starts;
    PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
    saw_code(reinterpret_cast<PyObject*>(code));
    if (holds_followed_rank() && appcode_on()) {
        PyObject* globals = PyFrame_GetGlobals(frame);   // new reference
        PyFrameObject* caller = PyFrame_GetBack(frame);  // new reference or null
        code_entered(reinterpret_cast<PyObject*>(code), globals, frame, caller, "runs");
        Py_XDECREF(caller);
        Py_XDECREF(globals);
    }
    Py_DECREF(code);
    return 0;
}

/// The calling thread's current frame when it runs `code` (the frame a code-start event is made
/// in), else null. Borrowed.
PyFrameObject* frame_running(PyObject* code) {
    PyFrameObject* f = PyEval_GetFrame();  // borrowed or null
    if (!f) return nullptr;
    PyCodeObject* c = PyFrame_GetCode(f);  // new reference
    const bool same = reinterpret_cast<PyObject*>(c) == code;
    Py_DECREF(c);
    return same ? f : nullptr;
}

/// The code-start hook from 3.12: sys.monitoring's PY_START and PY_RESUME callback (code, offset);
/// every start is counted for rv/hostran.hpp's check, so none is switched off.
void code_started(PyObject* code) {
    PyFrameObject* frame = frame_running(code);
    PyObject* globals = frame ? PyFrame_GetGlobals(frame) : nullptr;   // new reference
    PyFrameObject* caller = frame ? PyFrame_GetBack(frame) : nullptr;  // new reference
    code_entered(code, globals, frame, caller, "runs");
    Py_XDECREF(caller);
    Py_XDECREF(globals);
}
PyObject* monitor_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    ++hostran::detail::t_code_starts;
    if (nargs >= 1) saw_code(args[0]);
    if (nargs >= 1 && holds_followed_rank() && appcode_on()) code_started(args[0]);
    Py_RETURN_NONE;
}
PyMethodDef g_monitor_def = {"_lock_order_code_start",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&monitor_hook)), METH_FASTCALL,
                             nullptr};

/// Sets the code-start hook for the calling thread (before 3.12) or for all (from 3.12, once): at
/// the thread's first ranked take, or when it has the GIL back after a first take without it.
void hook_this_thread() {
    if (!PyGILState_Check()) {
        t_hook_pending = true;
        return;
    }
    t_hooked = true;
    t_hook_pending = false;
    if (hostapi::is_finalizing()) return;
    py::error_scope keep_error;
    if constexpr (hostapi::code_starts_hooked_per_thread) {
        hostapi::profile_thread_unless_profiled(&profile_hook);
    } else {
        static bool monitored = false;  // under the GIL
        if (monitored) return;
        monitored = true;
        PyObject* fn = PyCFunction_New(&g_monitor_def, nullptr);
        if (fn) Py_XDECREF(hostapi::monitor_code_starts(fn, "redovurava lock order"));
        Py_XDECREF(fn);
    }
    if (PyErr_Occurred()) PyErr_Clear();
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

namespace {
/// Notes the pairs a take (or a wait for a turn) of rank `r` meets with the calling thread's holds,
/// and reports it when it goes against one of them.
void check_order(Stack& s, Rank r, const char* how) {
    int against = against_order(s, r);
    if (against >= 0 && drop_forgotten(s)) against = against_order(s, r);
    for (int i = 0; i < s.n && i < Stack::kMax; ++i) g_met[static_cast<int>(s.held[i].rank)].set(static_cast<int>(r));
    if (against >= 0) report(s.held[against].rank, r, how);
}
}  // namespace

void taking(const void* lock, Rank r) {
    if (t_suspended) return;
    Stack& s = stack();
    for (int i = 0; i < s.n && i < Stack::kMax; ++i) {
        if (s.held[i].lock != lock) continue;
        if (!is_forgotten(s.held[i])) return;  // taken again: no new order
        drop_forgotten(s);                     // a new lock at a forgotten one's address
        break;
    }
    check_order(s, r, "takes ");
}

void waiting_for_turn(Rank r) {
    if (!t_suspended) check_order(stack(), r, "waits for the turn ");
}

void claimed(Rank r) { g_taken_ranks.set(static_cast<int>(r)); }

void taken(const void* lock, Rank r) {
    if (!t_hooked && !is_leaf(r) && appcode_on()) hook_this_thread();  // a leaf's holder runs no Python code
    Stack& s = stack();
    if (s.n >= Stack::kMax) {
        ++s.overflow;
        return;
    }
    s.held[s.n++] = Held{lock, r, g_forget_epoch.load()};
    g_taken_ranks.set(static_cast<int>(r));
}

void given(const void* lock) {
    Stack& s = stack();
    for (int i = s.n - 1; i >= 0; --i) {
        if (s.held[i].lock != lock) continue;
        for (int j = i; j + 1 < s.n; ++j) s.held[j] = s.held[j + 1];
        --s.n;
        if (s.n == 0) t_entered.clear();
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

void gil_back() {
    if (t_hook_pending) hook_this_thread();
}

}  // namespace detail

namespace {
std::mutex g_entry_sites_m;
std::set<std::pair<const char*, int>> g_entry_sites;  // (function, what it missed) reported so far

/// Whether the entry check of `func` missing `what` (-1: the GIL, else a rank) is reported now:
/// once per function and what it missed, and process.
bool first_entry_report(const char* func, int what) {
    std::lock_guard<std::mutex> g(g_entry_sites_m);
    return g_entry_sites.insert({func, what}).second;
}

void report_entry(const char* func, int what) {
    const Stack* s = t_stack.get();
    const std::string missed = what < 0 ? std::string("the GIL")
                                        : std::string("holding ") + (what == 0 ? "its lock" : kNames[what]) +
                                              " (held: " + (s ? held_list(*s) : std::string()) + ")";
    emit("redovurava lock order: pid " + std::to_string(::getpid()) + " enters " + func + " without " + missed + "\n",
         true);
}
}  // namespace

namespace detail {

bool entry_checks_on() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return read_enabled();
#endif
}

void gil_missing(const char* func) {
    if (t_suspended || PyGILState_Check() || !first_entry_report(func, -1)) return;
    report_entry(func, -1);
}

void lock_missing(const char* func, const void* lock, Rank r) {
    if (t_suspended || !enabled() || holds(lock) || !first_entry_report(func, static_cast<int>(r))) return;
    report_entry(func, static_cast<int>(r));
}

void not_held(const char* func, Rank r) {
    if (t_suspended || !first_entry_report(func, static_cast<int>(r))) return;
    report_entry(func, static_cast<int>(r));
}

void calling_app(PyObject* f) {
    if (!appcode_on() || !holds_followed_rank()) return;
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (PyFunction_Check(f))
        code_entered(PyFunction_GET_CODE(f), PyFunction_GET_GLOBALS(f), nullptr, PyEval_GetFrame(), "calls");
}

void hook_code_starts() {
    if (!t_hooked && enabled()) hook_this_thread();
}

void report_carried(const char* what, const char* site) {
    static std::mutex m;
    static std::set<std::string> seen;  // "what|site" reported so far
    {
        std::lock_guard<std::mutex> g(m);
        if (!seen.insert(std::string(what) + "|" + site).second) return;
    }
    std::string last;
    if (t_last_code) {
        py::error_scope keep_error;
        last = "\n  last code entered: " + code_text(t_last_code, "co_qualname") + ", file \"" +
               code_text(t_last_code, "co_filename") + "\", line " + code_text(t_last_code, "co_firstlineno");
    }
    emit("redovurava lock order: pid " + std::to_string(::getpid()) + " " + what + " (record: " + site + ")" + last +
             "\n",
         false);
}

}  // namespace detail

bool appcode_checked() { return appcode_on(); }

namespace {
/// In a child made by fork, the forking thread's holds are the parent's steps: the child runs its
/// own body (the process's target, the host's at-fork hooks) with none recorded.
void forget_holds_in_child() {
    if (t_stack) t_stack->n = t_stack->overflow = 0;
    t_entered.clear();
}
bool checked_from_load() {
    const bool on = detail::read_enabled();
    if (on) ::pthread_atfork(nullptr, nullptr, &forget_holds_in_child);
    return on;
}
}  // namespace

bool g_checked = checked_from_load();
bool g_entry_checks = detail::entry_checks_on();

bool holds(const void* lock) {
    const Stack* s = t_stack.get();
    for (int i = 0; s && i < s->n && i < Stack::kMax; ++i)
        if (s->held[i].lock == lock) return true;
    return false;
}

std::string held_names() {
    std::string out;
    if (!t_stack) return out;
    for (int i = 0; i < t_stack->n; ++i) out += std::string(i ? ", " : "") + name(t_stack->held[i].rank);
    return out;
}

std::string taken_names() {
    std::string out;
    for (int r = 1; r < kRanks; ++r)
        if (g_taken_ranks.has(r)) out += std::string(out.empty() ? "" : ", ") + kNames[r];
    return out;
}

int reports_made() { return g_reports.load(); }

void suspend_on_this_thread(bool suspended) { t_suspended = suspended; }

}  // namespace rv::lockorder
