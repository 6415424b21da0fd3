// Shared-memory tokens: the module redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief.
//
// A token is a named shared-memory block through which a child hands its exit data back:
// the parent creates it with an empty header, the child writes it once, the parent probes
// it while the child runs, then reads and removes it. Layout: bytes 0 to H - 1 hold the
// pickled _PxsTokenHeader (its _sz is 0x80000000 plus the payload length P, pickled in
// a fixed five-byte form, so H never changes), bytes H to H + P - 1 the pickled payload.
//
// Order of a write: the payload first, then (after a release fence) the header, whose
// payload length is published by one aligned 8-byte atomic store where its bytes allow
// it. Readers load that word with acquire order before they copy anything else, so a
// header that announces a payload is never seen before the payload's bytes.
//
// The only lock here is the fork guard (pxstchief.hpp), around the calls that talk to the
// platform's resource tracker (a token's creation, opening and removal); a forked child gets
// it anew. Nothing else takes a lock: the child side (OpenToken, _WriteClose) also runs in
// forked children, which inherit every lock held at the fork.
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxstchief.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsexchange.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsfault.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::pxstchief {
namespace {

using O = py::object;
using pxsfault::dumps;
using pxsfault::is_exception;
using pxsfault::loads;

constexpr long long kHeaderOffset = 0x80000000LL;
constexpr long long kExtraPayloadSize = 512;
constexpr long long kMaxProcessSDataSize = 0x7ff00000LL;
constexpr long long kMaxXcpPayloadSize = 9728;
constexpr long long kDefaultSDataSize = 10240;

Kept g_header_cls, g_guide_cls;
Lazy g_token_cls;  // _FwPxsToken: made on its first use (its base is the host's SharedMemory)
Kept g_quarvex, g_module, g_override;

/// The host's SharedMemory: multiprocessing.shared_memory is imported at its first use.
py::handle shm_class() { return host("multiprocessing.shared_memory", "SharedMemory"); }

// The calling thread's token operations under way (a creation, an opening, a removal: each talks
// to the platform's resource tracker, which holds a lock of its own that is not reentrant on 3.11
// and refuses a reentrant call from 3.12). Code that such an operation runs in turn on the same
// thread (a signal handler, a finaliser) may ask for another: a removal is then left to the end of
// the outermost one, a creation, an opening or a child's start is refused with an error.
thread_local int t_token_talks = 0;
thread_local std::vector<PyObject*>* t_removals_left = nullptr;  // owned references

/// Raises RuntimeError where the calling thread is inside a token operation already: `what` may
/// not be done there.
void refuse_inside_token_talk(const char* what) {
    if (t_token_talks == 0) return;
    PyErr_Format(PyExc_RuntimeError,
                 "%s is refused inside another token operation of the same thread (code it ran, such as a "
                 "signal handler or a finaliser, asked for it)",
                 what);
    throw py::error_already_set();
}

void remove_now(py::handle token);
void remove_or_leave(py::handle token);
Turn& fork_turn();

/// One token operation `what` of the calling thread, for the scope: refused inside another one,
/// else run within the fork guard. The outermost one's end removes the tokens left to it.
class TokenTalk {
public:
    explicit TokenTalk(const char* what) {
        refuse_inside_token_talk(what);
        guard_.emplace();
        ++t_token_talks;
    }
    ~TokenTalk() {
        if (--t_token_talks != 0 || !t_removals_left) return;
        while (!t_removals_left->empty()) {
            O token = py::reinterpret_steal<O>(t_removals_left->back());
            t_removals_left->pop_back();
            run_reporting_unraisable("a child token's removal left to the end of a token operation",
                                     [&] { remove_now(token); });
        }
    }
    TokenTalk(const TokenTalk&) = delete;
    TokenTalk& operator=(const TokenTalk&) = delete;

private:
    std::optional<ForkGuard> guard_;
};
Kept kMstr, kDpsds;

O text(tid::Id id) { return coretdbengine::get_text(id); }
O pid_text_prefix() {
    return text(tid::eLogMsg_PxsException_TID_009).attr("format")(static_cast<long long>(::getpid()));
}

// ---------------------------------------------------------------------------------------
// Raw access to a token's bytes.

/// A view of a token's bytes for the life of the object; released before the token closes.
struct BlockView {
    Py_buffer v{};
    bool held = false;
    /// Raises the host's error when `buf` offers no (writable) buffer.
    BlockView(py::handle buf, bool writable) {
        if (PyObject_GetBuffer(buf.ptr(), &v, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) < 0)
            throw py::error_already_set();
        held = true;
    }
    ~BlockView() { release(); }
    void release() {
        if (held) PyBuffer_Release(&v);
        held = false;
    }
    unsigned char* data() const { return static_cast<unsigned char*>(v.buf); }
    Py_ssize_t size() const { return v.len; }
    /// Raises IndexError unless bytes [0, end) lie in the view.
    void require(Py_ssize_t end) const {
        if (end > v.len) {
            PyErr_Format(PyExc_IndexError, "token view of %zd bytes has no byte %zd", v.len, end - 1);
            throw py::error_already_set();
        }
    }
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "token commit needs lock-free 8-byte atomics");

/// Where the header's payload length lies: the offset of the aligned 8-byte word that holds
/// every byte in which two headers differ, for headers of `length` bytes; -1 when the bytes
/// do not fit one such word (then the header is copied after a fence, without the word).
struct CommitWord {
    Py_ssize_t length = -1;
    Py_ssize_t offset = -1;
};

const CommitWord& commit_word() {
    static CommitWord w;
    static bool known = false;
    if (known) return w;
    py::bytes lo = dumps(g_header_cls.get()(kHeaderOffset)), hi = dumps(g_header_cls.get()(0xFFFFFFFFLL));
    std::string a = lo, b = hi;
    known = true;
    if (a.size() != b.size()) return w;
    Py_ssize_t first = -1, last = -1;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            if (first < 0) first = static_cast<Py_ssize_t>(i);
            last = static_cast<Py_ssize_t>(i);
        }
    Py_ssize_t word = first & ~Py_ssize_t(7);
    w.length = static_cast<Py_ssize_t>(a.size());
    if (first >= 0 && last < word + 8 && word + 8 <= w.length) w.offset = word;
    return w;
}

/// Copies the `h` header bytes out of the block, the commit word first (acquire), and
/// orders every later read of the block after it.
py::bytes read_header(const BlockView& view, Py_ssize_t h) {
    view.require(h);
    std::string out(static_cast<size_t>(h), '\0');
    const CommitWord& w = commit_word();
    if (w.offset >= 0 && w.length == h) {
        auto* cell = reinterpret_cast<std::uint64_t*>(view.data() + w.offset);
        std::uint64_t word = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
        std::memcpy(out.data(), view.data(), static_cast<size_t>(h));
        std::memcpy(out.data() + w.offset, &word, sizeof word);
    } else {
        std::memcpy(out.data(), view.data(), static_cast<size_t>(h));
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return py::bytes(out);
}

/// Writes payload then header into the block (bounds checked by the caller).
void write_token(const BlockView& view, const std::string& header, const std::string& payload) {
    unsigned char* p = view.data();
    const Py_ssize_t h = static_cast<Py_ssize_t>(header.size());
    std::memcpy(p + h, payload.data(), payload.size());
    std::atomic_thread_fence(std::memory_order_release);
    const CommitWord& w = commit_word();
    if (w.offset >= 0 && w.length == h) {
        std::memcpy(p, header.data(), static_cast<size_t>(w.offset));
        std::memcpy(p + w.offset + 8, header.data() + w.offset + 8, static_cast<size_t>(h - w.offset - 8));
        std::uint64_t word;
        std::memcpy(&word, header.data() + w.offset, sizeof word);
        __atomic_store_n(reinterpret_cast<std::uint64_t*>(p + w.offset), word, __ATOMIC_RELEASE);
    } else {
        std::memcpy(p, header.data(), header.size());
    }
}

// ---------------------------------------------------------------------------------------
// _PxsTokenHeader

struct TokenHeader {
    O sz = py::none();
};

void bind_header(py::module_& m) {
    py::class_<TokenHeader> cls(m, "_PxsTokenHeader", neutral_state<TokenHeader>());
    cls.attr("__doc__") = "The header of a token: 0x80000000 plus the length of the payload that follows it.";
    def_init(
        cls, [](TokenHeader& t, py::handle sz_) { t.sz = py::reinterpret_borrow<O>(sz_); }, py::arg("sz_"));
    cls.def_property(
        "_sz", [](const TokenHeader& t) { return t.sz; },
        [](TokenHeader& t, py::handle v) { t.sz = py::reinterpret_borrow<O>(v); });
    // By reference to the class, rebuilt through the constructor.
    cls.def("__reduce_ex__", [](py::handle self, py::handle) {
        return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.cast<const TokenHeader&>().sz));
    });
    g_header_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _PxsTokenGuide

/// Every size of the token layout; fixed once constructed.
struct TokenGuide {
    O ip = py::none();     // image of the empty header
    O fp = py::none();     // failure payload: image of None
    O ho = py::none();     // header offset
    O xdps = py::none();   // extra room of every token
    O d = py::none();      // default supplied-data size
    O mpsds = py::none();  // largest supplied-data size
    O mxps = py::none();   // largest exception payload, 0: not tracked
};

TokenGuide& guide(py::handle self) { return self.cast<TokenGuide&>(); }

O len_of(const O& b) { return b.is_none() ? O(py::none()) : O(py::int_(py::len(b))); }

O default_sdata_size(const TokenGuide& g) {
    O v = getattr_or_none(g_quarvex.get(), py::str("EXmpPredefinedID"));
    if (!v.is_none()) v = getattr_or_none(v, py::str("DefaultSuppliedDataMaxSize"));
    if (!PyLong_Check(v.ptr()) || !compare(v, py::int_(0), Py_GT)) return g_guide_cls.get().attr(kDpsds.get());
    O lo = len_of(g.fp);
    if (compare(v, lo, Py_LT)) return lo;
    if (compare(v, g.mpsds, Py_GT)) return g.mpsds;
    return py::reinterpret_steal<O>(PyNumber_Long(v.ptr()));
}

void guide_init(py::handle self, py::handle tracking_disabled, py::handle force) {
    const bool forced = truth(force);
    if (!forced && !getattr_or_none(g_guide_cls.get(), kMstr.get()).is_none()) {
        O inst = pxsfault::ps_exception()();
        PyErr_SetObject(pxsfault::ps_exception().ptr(), inst.ptr());
        throw py::error_already_set();
    }
    TokenGuide g;
    g.ho = py::int_(kHeaderOffset);
    g.mxps = py::int_(truth(tracking_disabled) ? 0 : kMaxXcpPayloadSize);
    g.xdps = py::int_(kExtraPayloadSize);
    g.mpsds = py::int_(kMaxProcessSDataSize);
    g.fp = dumps(py::none());
    g.ip = dumps(g_header_cls.get()(g.ho));
    g.d = default_sdata_size(g);
    guide(self) = std::move(g);
    if (!forced) g_guide_cls.get().attr(kMstr.get()) = self;
}

O payload_size(py::handle self, py::handle max_sd) {
    const TokenGuide& g = guide(self);
    O mx = max_sd.is_none() ? g.d : py::reinterpret_borrow<O>(max_sd);
    O size = len_of(g.ip) + g.xdps;
    return compare(g.mxps, mx, Py_GT) ? size + g.mxps : size + mx;
}

void bind_guide(py::module_& m) {
    py::class_<TokenGuide> cls(m, "_PxsTokenGuide", neutral_state<TokenGuide>());
    cls.attr("__doc__") = "The sizes and constants of the token layout; the process's own guide is _mstr.";
    cls.attr("_mstr") = py::none();
    cls.attr(kDpsds.get()) = py::int_(kDefaultSDataSize);
    def_init(cls, &guide_init, py::arg("bXcpTrackingDisabled_") = false, py::arg("bForce_") = false);
    cls.def_property_readonly("_isTrackingProcessXcp", [](const TokenGuide& g) {
        return !g.mxps.is_none() && compare(g.mxps, py::int_(0), Py_GT);
    });
    cls.def_property_readonly("_headerSize", [](const TokenGuide& g) { return len_of(g.ip); });
    cls.def_property_readonly("_headerOffset", [](const TokenGuide& g) { return g.ho; });
    cls.def_property_readonly("_minProcessSDataSize", [](const TokenGuide& g) { return len_of(g.fp); });
    cls.def_property_readonly("_maxProcessSDataSize", [](const TokenGuide& g) { return g.mpsds; });
    cls.def_property_readonly("_defaultProcessSDataSize", [](const TokenGuide& g) { return g.d; });
    cls.def_property_readonly("_maxXcpPayloadSize", [](const TokenGuide& g) { return g.mxps; });
    cls.def_property_readonly("_minTokenPldSize", [](const TokenGuide& g) { return len_of(g.ip) + len_of(g.fp); });
    cls.def_property_readonly("_maxTokenPldSize", [](const TokenGuide& g) { return len_of(g.ip) + g.xdps + g.mpsds; });
    cls.def_property_readonly("_initialPayload", [](const TokenGuide& g) { return g.ip; });
    cls.def_property_readonly("_processFailurePayload", [](const TokenGuide& g) { return g.fp; });
    cls.def("_GetProcessPayloadSize", &payload_size, py::arg("maxSDSize_") = py::none());
    g_guide_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _FwPxsToken

/// The token under a creating construction on this thread: its unlink reaches the block.
thread_local PyObject* tl_creating = nullptr;
thread_local bool tl_removed = false;

O registered_guide() { return getattr_or_none(g_guide_cls.get(), kMstr.get()); }

void shm_remove(py::handle self) {
    O name = getattr_or_none(self, py::str("_name"));
    if (!name.is_none()) host("_posixshmem", "shm_unlink")(name);
}

void base_close(py::handle self) { shm_class().attr("close")(self); }

void token_init(py::handle self, py::handle name, py::handle create, py::handle size) {
    const bool creating = truth(create);
    PyObject* prev = tl_creating;
    const bool prev_removed = tl_removed;
    if (creating) {
        tl_creating = self.ptr();
        tl_removed = false;
    }
    try {
        py::dict kw;
        kw["name"] = name;
        kw["create"] = create;
        kw["size"] = size;
        shm_class().attr("__init__")(self, **kw);
    } catch (py::error_already_set& e) {
        // A failed construction keeps nothing: no open descriptor or view and, when this
        // construction had made the block, no name.
        const bool remove = creating && !tl_removed && self.attr("__dict__").contains("_name");
        tl_creating = prev;
        tl_removed = prev_removed;
        try {
            base_close(self);
        } catch (py::error_already_set&) {
        }
        if (remove) try {
                shm_remove(self);
            } catch (py::error_already_set&) {
            }
        throw;
    }
    tl_creating = prev;
    tl_removed = prev_removed;
}

/// close: does nothing (the view ends only through _Close).
void token_close(py::handle) {}

/// unlink: does nothing, except inside a creating construction that failed after the block
/// was made, where it removes the block's name (nothing was registered for it yet).
void token_unlink(py::handle self) {
    if (tl_creating != self.ptr()) return;
    tl_removed = true;
    try {
        shm_remove(self);
    } catch (py::error_already_set&) {
    }
}

void close_quietly(py::handle self) {
    try {
        base_close(self);
    } catch (py::error_already_set&) {
    }
}

void remove_now(py::handle token) {
    try {
        TokenTalk talk("a child token's removal");
        shm_class().attr("unlink")(token);
    } catch (py::error_already_set&) {
    }
}

// The tokens whose removal found a claim of the fork guard under way: that claim's end removes them
// (ForkGuard). A removal waits for another thread's claim a bounded time only, for the remover may
// hold a child's connection turn (an evaluation's read of an ended child's token) that code run
// inside the other claim waits for (a signal handler that asks the child about its end); inside
// its own thread's claim it may be code that the platform's start runs within the resource
// tracker's lock. Owned references, with the pid of the process that listed them: a forked child
// never removes them.
std::vector<PyObject*>* g_removals_for_guard = nullptr;
pid_t g_removals_pid = 0;

void remove_left_to_guard();

/// Removes `token` now, within a claim of the fork guard had within kLeaveAfterS, or leaves it to
/// the end of the claim under way: another thread's (whose holder may run code that waits for the
/// remover), or this thread's own at once (code that the platform's start or the tracker runs in
/// turn, a signal handler: the tracker's lock may be held one call up).
void remove_or_leave(py::handle token) {
    constexpr double kLeaveAfterS = 1.0;
    bool removed = false;
    {
        TurnClaim claim(fork_turn());
        if (fork_turn().look() != Turn::kNested &&
            claim.claim_clear_of_turn([] { return GilHeldLook{}; },
                                      BoundedClaimSteps(Deadline::in(kLeaveAfterS), true)) == TurnClaim::kClaimed) {
            remove_now(token);
            removed = true;
        }
    }
    if (removed) {
        // the claim's end, as a ForkGuard's: the removals other threads left to it meanwhile
        remove_left_to_guard();
        return;
    }
    if (!g_removals_for_guard || g_removals_pid != ::getpid()) {
        g_removals_for_guard = new std::vector<PyObject*>();  // a forked child's list is its own
        g_removals_pid = ::getpid();
    }
    g_removals_for_guard->push_back(py::reinterpret_borrow<O>(token).release().ptr());
}

/// At the end of the calling thread's claim of the fork guard: removes the tokens left to it.
void remove_left_to_guard() {
    if (!g_removals_for_guard || g_removals_pid != ::getpid() || g_removals_for_guard->empty()) return;
    std::vector<PyObject*> left;
    left.swap(*g_removals_for_guard);
    for (PyObject* t : left) {
        O token = py::reinterpret_steal<O>(t);
        run_reporting_unraisable("a child token's removal left to the end of the fork guard",
                                 [&] { remove_or_leave(token); });
    }
}

void close_unlink(py::handle self) {
    static const Kept kClose = Kept::interned("_Close");
    self.attr(kClose.get())();
    if (t_token_talks != 0) {  // (left to the end of the operation under way)
        if (!t_removals_left) t_removals_left = new std::vector<PyObject*>();
        t_removals_left->push_back(py::reinterpret_borrow<O>(self).release().ptr());
        return;
    }
    remove_or_leave(self);
}

O probe(py::handle self) {
    try {
        O g = registered_guide();
        long long h = g.attr("_headerSize").cast<long long>();
        O ho = g.attr("_headerOffset");
        O hdr;
        {
            BlockView view(self.attr("buf"), false);
            hdr = loads(read_header(view, static_cast<Py_ssize_t>(h)));
        }
        return py::reinterpret_borrow<O>(
            pxsdecls::error_id(compare(hdr.attr("_sz"), ho, Py_GT) ? pxsdecls::kSuccess : pxsdecls::kDontCare));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::reinterpret_borrow<O>(pxsdecls::error_id(pxsdecls::kLowLevelTokenError));
    } catch (py::cast_error&) {
        return py::reinterpret_borrow<O>(pxsdecls::error_id(pxsdecls::kLowLevelTokenError));
    }
}

O read_failure(py::handle self, O msg, py::handle xcp = py::handle()) {
    close_unlink(self);
    return pxsfault::make(pxsfault::ps_exception(), msg, pxsdecls::kUnlinkRteToken, xcp);
}

O read_unlink(py::handle self) {
    O g = registered_guide();
    O s = self.attr("size");
    O prefix = pid_text_prefix();
    if (!(compare(g.attr("_minTokenPldSize"), s, Py_LE) && compare(s, g.attr("_maxTokenPldSize"), Py_LE)))
        return read_failure(self, prefix + text(tid::eLogMsg_PxsException_TID_010).attr("format")(s));
    O h = g.attr("_headerSize");
    const Py_ssize_t hn = h.cast<Py_ssize_t>();
    O hdr;
    std::unique_ptr<BlockView> view;
    try {
        view = std::make_unique<BlockView>(self.attr("buf"), false);
        hdr = loads(read_header(*view, hn));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        view.reset();
        O msg = prefix + text(tid::eLogMsg_PxsException_TID_011).attr("format")(s);
        py::object xcp = e.value();
        return read_failure(self, msg, xcp);
    }
    O p = hdr.attr("_sz") - g.attr("_headerOffset");
    if (compare(p, py::int_(1), Py_LT) || compare(s, h + p, Py_LT)) {
        view.reset();
        return read_failure(self, prefix + text(tid::eLogMsg_PxsException_TID_012).attr("format")(s, h, p));
    }
    O payload;
    try {
        const Py_ssize_t pn = p.cast<Py_ssize_t>();
        view->require(hn + pn);
        py::bytes data(reinterpret_cast<const char*>(view->data() + hn), static_cast<size_t>(pn));
        view.reset();
        payload = loads(data);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        view.reset();
        O msg = prefix + text(tid::eLogMsg_PxsException_TID_013).attr("format")(s, h, p);
        py::object xcp = e.value();
        return read_failure(self, msg, xcp);
    }
    close_unlink(self);
    return payload;
}

/// A _PxsTSException of the writer (code 47); null handles leave the cause or budget out.
O writer_error(O msg, py::handle xcp, py::handle budget) {
    return pxsfault::make(pxsfault::ts_exception(), msg, pxsdecls::kWriteRteToken, xcp, budget);
}

O write_close(py::handle self, py::handle pld, py::handle g, py::handle max_sd) {
    static const Kept kClose = Kept::interned("_Close");
    auto close = [&] { self.attr(kClose.get())(); };
    O s = self.attr("size");
    O min_size = g.attr("_minTokenPldSize");
    int r = PyObject_IsInstance(pld.ptr(), pxsexchange::exit_data_class().ptr());
    if (r < 0) throw py::error_already_set();
    if (!r || compare(s, min_size, Py_LT)) {
        close();
        O msg = text(tid::eLogMsg_PxsException_TID_014).attr("format")(self.attr("name"), s, min_size);
        return writer_error(msg, py::handle(), py::handle());
    }
    O c = s - g.attr("_headerSize");
    O prefix = pid_text_prefix();
    O budget = g.attr("_maxXcpPayloadSize");
    O err = py::none();
    O image;
    auto substitute = [&] {
        O img;
        if (truth(g.attr("_isTrackingProcessXcp"))) img = err.attr("_Serialize")();
        image = (!img || img.is_none()) ? O(g.attr("_processFailurePayload")) : img;
    };
    try {
        image = dumps(pld);
        // The parent unpickles the whole report at once: an image that does not rebuild here
        // (a class whose __init__ needs other arguments than its pickle gives) would lose the
        // report there, so it fails here as one that cannot be serialised.
        loads(image);
        O len = py::int_(py::len(image));
        const bool over_limit = compare(len, max_sd, Py_GT);
        if (over_limit || compare(len, c, Py_GT)) {
            O msg = over_limit ? prefix + text(tid::eLogMsg_PxsException_TID_015).attr("format")(len, max_sd)
                               : prefix + text(tid::eLogMsg_PxsException_TID_004).attr("format")(len, c);
            image = O();
            err = writer_error(msg, py::handle(), budget);
            substitute();
        }
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        O msg = prefix + text(tid::eLogMsg_PxsException_TID_005);
        py::object xcp = e.value();
        image = O();
        err = writer_error(msg, xcp, budget);
        substitute();
    }
    const Py_ssize_t l = static_cast<Py_ssize_t>(py::len(image));
    O hdr = g_header_cls.get()(O(g.attr("_headerOffset")) + py::int_(l));
    O himage;
    try {
        himage = dumps(hdr);
        if (!compare(py::int_(py::len(himage)), g.attr("_headerSize"), Py_EQ)) {
            if (err.is_none())
                err = writer_error(
                    prefix +
                        text(tid::eLogMsg_PxsException_TID_006).attr("format")(g.attr("_headerSize"), py::len(himage)),
                    py::handle(), budget);
            close();
            return err;
        }
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        if (err.is_none()) {
            O msg = prefix + text(tid::eLogMsg_PxsException_TID_007).attr("format")(hdr.attr("_sz"));
            py::object xcp = e.value();
            err = writer_error(msg, xcp, budget);
        }
        close();
        return err;
    }
    std::string header = py::bytes(himage), payload = py::bytes(image);
    const Py_ssize_t n = static_cast<Py_ssize_t>(header.size() + payload.size());
    try {
        BlockView view(self.attr("buf"), true);
        view.require(n);
        write_token(view, header, payload);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        O msg = prefix + text(tid::eLogMsg_PxsException_TID_008).attr("format")(n);
        py::object xcp = e.value();
        err = writer_error(msg, xcp, py::handle());
    }
    close();
    return err;
}

py::object build_token_class() {
    py::handle override_deco = g_override;
    ClassBuilder b(g_module.get(), "_FwPxsToken", shm_class());
    b.attr("__doc__", py::str("One process's handle on a child's token (a named shared-memory block).\n\n"
                              "The parent reads and unpickles what a child wrote: these bytes come only from this\n"
                              "process's own children, never from outside, since restoring them runs whatever code\n"
                              "they name."));
    b.def("close", &token_close);
    b.def("unlink", &token_unlink);
    b.def_static("_GetTokenGuide", [] { return registered_guide(); });
    b.def_property_readonly("_tokenName", [](py::handle self) { return self.attr("name"); });
    b.def("_Close", &close_quietly);
    b.def("_IsReadyToLoad", &probe);
    b.def("_ReadUnlink", &read_unlink);
    b.def("_CloseUnlink", &close_unlink);
    b.def("_WriteClose", &write_close, py::arg("tknPld_"), py::arg("tkng_"), py::arg("maxSDSize_"));
    b.def_init(&token_init, py::arg("name") = py::none(), py::arg("create") = false, py::arg("size") = 0);
    py::object cls = b.finish();
    // Marked once bound as methods: the marker may hand back what it is given (the host's does).
    for (const char* name : {"close", "unlink"}) cls.attr(name) = override_deco(cls.attr("__dict__")[name]);
    return cls;
}

}  // namespace

py::handle token_class() {
    rv::assert_gil_held();
    return g_token_cls.get(&build_token_class);
}

namespace {

// ---------------------------------------------------------------------------------------
// _FwPxsTokenMgr

struct TokenMgr {};

/// Fetches the texts of the child's side once in the parent, so that a forked child finds
/// them in the text table without creating it.
void warm_child_texts() {
    for (tid::Id id :
         {tid::eLogMsg_PxsException_TID_001, tid::eLogMsg_PxsException_TID_004, tid::eLogMsg_PxsException_TID_005,
          tid::eLogMsg_PxsException_TID_006, tid::eLogMsg_PxsException_TID_007, tid::eLogMsg_PxsException_TID_008,
          tid::eLogMsg_PxsException_TID_009, tid::eLogMsg_PxsException_TID_014, tid::eLogMsg_PxsException_TID_015,
          tid::eLogMsg_PxsException_TID_016, tid::eLogMsg_PxsTokenMgr_TID_003, tid::eLogMsg_PxsTokenMgr_TID_004,
          tid::eLogMsg_PxsDataExchange_TID_001, tid::eLogMsg_PxsDataExchange_TID_002,
          tid::eLogMsg_PxsDataExchange_TID_003, tid::eLogMsg_PxsDataExchange_TID_004,
          tid::eLogMsg_PxsDataExchange_TID_005})
        text(id);
}

/// qrtet_<pid>_<puid>__HH_MM_SS__mmm from one reading of the local wall clock.
O token_name(py::handle puid) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char when[32];
    std::snprintf(when, sizeof when, "__%02d_%02d_%02d__%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(ts.tv_nsec / 1000000));
    return py::str("qrtet_" + std::to_string(static_cast<long long>(::getpid())) + "_") + py::str(puid) + py::str(when);
}

O create_token(py::handle puid, py::handle max_sd) {
    O g = registered_guide();
    O size = g.attr("_GetProcessPayloadSize")(max_sd);
    O name = token_name(puid);
    warm_child_texts();
    O token;
    try {
        py::dict kw;
        kw["name"] = name;
        kw["create"] = true;
        kw["size"] = size;
        py::handle cls = token_class();  // made (and its base imported) before the guard is taken
        {
            TokenTalk talk("a child token's creation");
            token = cls(**kw);
        }
        O ip = g.attr("_initialPayload");
        BlockView view(token.attr("buf"), true);
        std::string init = py::bytes(ip);
        view.require(static_cast<Py_ssize_t>(init.size()));
        std::memcpy(view.data(), init.data(), init.size());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object err = e.value();
        O kind = py::type::handle_of(err).attr("__name__");
        O msg = text(tid::eLogMsg_PxsTokenMgr_TID_001).attr("format")(name, kind, py::str(err));
        if (e.matches(PyExc_FileExistsError))
            msg = msg + text(tid::eLogMsg_PxsTokenMgr_TID_002).attr("format")(name);
        else if (token)
            close_unlink(token);
        pxsfault::raise_with(pxsfault::ps_exception(), msg, pxsdecls::kCreateRteToken);
    }
    return token;
}

O open_token(py::handle name) {
    O stripped;
    if (PyUnicode_Check(name.ptr())) stripped = name.attr("strip")();
    if (!stripped || py::len(stripped) == 0)
        pxsfault::raise_with(pxsfault::ts_exception(), text(tid::eLogMsg_PxsTokenMgr_TID_003).attr("format")(name),
                             pxsdecls::kOpenRteToken);
    try {
        py::dict kw;
        kw["name"] = stripped;
        py::handle cls = token_class();
        TokenTalk talk("a child token's opening");
        return cls(**kw);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object err = e.value();
        O msg = text(tid::eLogMsg_PxsTokenMgr_TID_004)
                    .attr("format")(stripped, py::type::handle_of(err).attr("__name__"), py::str(err));
        pxsfault::raise_with(pxsfault::ts_exception(), msg, pxsdecls::kOpenRteToken);
    }
}

py::tuple check_sd_size(py::handle max_sd) {
    O g = registered_guide();
    O size = max_sd.is_none() ? O(g.attr("_defaultProcessSDataSize")) : py::reinterpret_borrow<O>(max_sd);
    O lo = g.attr("_minProcessSDataSize"), hi = g.attr("_maxProcessSDataSize");
    if (PyLong_Check(size.ptr()) && compare(lo, size, Py_LE) && compare(size, hi, Py_LE))
        return py::make_tuple(size, py::none());
    return py::make_tuple(size, text(tid::eLogMsg_PxsTokenMgr_TID_005).attr("format")(size, lo, hi));
}

bool dep_injection(py::handle cmd, py::handle tracking_disabled) {
    if (truth(cmd.attr("isDeInject"))) return true;
    try {
        // The guide is made once per process: a later run reuses it when it tracks the same.
        O made = registered_guide();
        if (!made.is_none()) return truth(made.attr("_isTrackingProcessXcp")) != truth(tracking_disabled);
        O g = g_guide_cls.get()(tracking_disabled);
        if (truth(g.attr("_isTrackingProcessXcp")))
            pxsfault::pxs_exception().attr("_DepInjection")(g.attr("_maxXcpPayloadSize"));
    } catch (py::error_already_set& e) {
        if (!e.matches(pxsfault::ps_exception())) throw;
        return false;
    }
    return true;
}

void bind_manager(py::module_& m) {
    py::class_<TokenMgr> cls(m, "_FwPxsTokenMgr", neutral_state<TokenMgr>());
    cls.attr("__doc__") = "Creates, opens and sizes the tokens of child processes; makes the process's token guide.";
    def_init(cls, [](py::handle) {});
    cls.def_static("IsXcpTrackingDisabled", [] { return registered_guide().attr("_isTrackingProcessXcp"); });
    cls.def_static("CheckSuppliedDataSize", &check_sd_size, py::arg("maxSDSize_") = py::none());
    cls.def_static("CreateToken", &create_token, py::arg("puid_"), py::arg("maxSDSize_") = py::none());
    cls.def_static("OpenToken", &open_token, py::arg("tokeName_"));
    cls.def_static("_DepInjection", &dep_injection, py::arg("dinjCmd_"), py::arg("bXcpTrackingDisabled_") = false);
}

ProcessTurn<Turn> g_fork_turn{lockorder::Rank::fork_guard};

Turn& fork_turn() {
    rv::assert_gil_held();
    return g_fork_turn.get();
}

}  // namespace

void refuse_start_inside_token_talk() {
    rv::assert_gil_held();
    refuse_inside_token_talk("a child process's start");
}

bool fork_guard_held_here() {
    rv::assert_gil_held();
    return fork_turn().look() == Turn::kNested;
}

ForkGuard::ForkGuard() : claim_(fork_turn()) {
    claim_.claim_clear_of_turn([] { return GilHeldLook{}; });
}

ForkGuard::~ForkGuard() {
    rv::assert_gil_held();
    claim_.end();
    // the outermost claim's end: the removals that other threads left to it
    if (fork_turn().look() != Turn::kNested) remove_left_to_guard();
}

RV_MODULE(m) {
    py::module_ basetypes = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange");
    g_module.set(py::reinterpret_borrow<py::object>(m));
    g_override.set(basetypes.attr("override"));
    g_quarvex.set(py::module_::import("quarvex"));
    kMstr.set(py::str("_mstr"));
    kDpsds.set(py::str(mangle("_PxsTokenGuide", "__DPSDS")));
    m.doc() = "Shared-memory tokens of child processes: layout, guide, token and token manager.";
    bind_header(m);
    bind_guide(m);
    lazy_names(m, {{"_FwPxsToken", [] { return py::reinterpret_borrow<py::object>(token_class()); }}});
    bind_manager(m);
}

}  // namespace rv::pxstchief
