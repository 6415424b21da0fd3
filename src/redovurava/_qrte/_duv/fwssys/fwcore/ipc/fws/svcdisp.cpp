// Dispatcher service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcdisp.
//
// _SvcDispatcher carries messages between tasks: in the sender's thread it serialises the
// message, asks its registry for the receivers and pushes the dump into each receiver's
// external queue without waiting; what a receiver cannot take now waits in the backlog
// (_DispBackLogItem in the dispatcher's own queue), which the dispatcher's 20 ms cycle
// retries. _DeliveryRetryMap counts failed deliveries per agent task.
//
// Locks: `__ma` (registry lookup, registrations, their count, the release of the fields)
// and `__md` (every delivery pass of a sender or of the retry cycle, with the backlog, the
// pending-agents list and the irresponsive-agents map) are never held together; `__ma`
// comes before the registry's own mutex, `__md` before the receivers' and the backlog's
// queue locks. Nothing waits while `__md` is held: every push is a non-waiting one.
//
// Message dumps are the messages' byte forms (coremessage.hpp) made in this process: they
// are restored only here and by the receivers, never taken from outside. An API message of
// the engine's own classes (with no payload, or an application payload over a plain
// dictionary) has a dump of this process's own: its compact form and only the dictionary
// pickled (local_dump); every receiver restores a message and a dictionary of its own from it,
// as from the pickled message. Any other API message is pickled whole.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispsieve.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"
#include "rv/fastargs.hpp"
#include "rv/sync.hpp"

namespace rv::svcdisp {
namespace {

namespace bt2 = basetypes2;
using O = py::object;

/// An interned attribute name, made once per spelling.
constexpr long long kIrrespThreshold = 9, kMaxRetryCount = 3;
constexpr long long kRunPhaseFreqMS = 20, kCeaseFreqMS = 20;

using Clock = std::chrono::steady_clock;
// A refused push counts as a failed delivery only when the receiver has taken nothing for
// kFailureStep since the failure counted before (a receiver that took a message since then
// had its count forgotten): the threshold's 9 counted failures thus mean that the receiver
// took nothing for (9 - 1) * kFailureStep = 3 s. Only then is it irresponsive.
constexpr auto kFailureStep = std::chrono::milliseconds(375);
constexpr long long kIrrespSeconds = 3;
// Give-ups of accepted messages and refused sends (back-pressure) are reported per receiver
// once per episode with their count: the episode ends when nothing more came for kLossQuiet,
// when it is kLossEpisodeMax old, when the dispatcher stops, and for give-ups when the receiver
// takes a message again, for refusals when a send to the receiver is accepted again.
constexpr auto kLossQuiet = std::chrono::seconds(1);
constexpr auto kLossEpisodeMax = std::chrono::seconds(10);

/// Why accepted messages to a receiver were given up, or why sends to it were refused.
enum EpisodeWhy {
    kLostIrresponsive,
    kLostNotOperating,
    kLostStopped,
    kLostBacklogFull,
    kRefusedQueueFull,    ///< the receiver's queue and the backlog are full
    kRefusedBacklogFull,  ///< a message for several receivers: the backlog is full
};
/// The receiver of the refusals of messages for several receivers (no task has this id).
constexpr long long kSeveralReceivers = std::numeric_limits<long long>::min();

// Classes and operations of other modules, kept at load.
Kept g_mutex, g_queue, g_registry, g_xsheet, g_task_prf, g_right_flag, g_rbl_type, g_imsg, g_ipayload, g_ser_object,
    g_push_kw, g_sscommons, g_pickle_dumps, g_pickle_protocol, g_serdes_cls, g_des_own;
// This module's classes, and the function of _DeserializeMsg.
Kept g_cls, g_map_cls, g_item_cls, g_des_fn;

Kept g_own_agent_tid;  // _AbsRunnable's own _agentTaskID

/// The registry's reader of an agent's `_agentTaskID`: a runnable that answers it with
/// _AbsRunnable's own member in C++, a null object for any other agent (asked by name).
O own_agent_task_id(py::handle agent) {
    static hostapi::TypeKeepsMemo memo;
    if (!PyObject_TypeCheck(agent.ptr(), reinterpret_cast<PyTypeObject*>(runnablecore::runnable_type().ptr())) ||
        !hostapi::keeps_own_member(agent, NM("_agentTaskID").ptr(), g_own_agent_tid, memo))
        return O();
    return runnablecore::agent_task_id(agent);
}

O text(tid::Id id) { return coretdbengine::get_text(id); }
void oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }
void log_err(ec::Code c, py::handle msg) { logfront::log_error_ec(coreerrorcodes::code(c), msg); }
O get(py::handle o, py::handle name) { return getattr_or_none(o, name); }

/// A dispatch target's agent and validity (and, when exact, its callback): an exact target read
/// in C++, any other by name. Answers whether it was exact.
bool read_target(py::handle t, O& agent, O& cbk, bool& valid) {
    if (dispcatalog::exact_target(t, agent, cbk, &valid)) return true;
    agent = get(t, NM("_dispatchAgent"));
    valid = is(t, NM("isValid"));
    return false;
}

/// The target's callback as it is now (read again: it may have changed since read_target).
O callback_now(py::handle t, bool exact, O& cbk) {
    if (!exact) return get(t, NM("_dispatchCallback"));
    O a_now;
    dispcatalog::exact_target(t, a_now, cbk, nullptr);
    return cbk;
}
bool isinst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
O call(py::handle f, py::handle a) {
    PyObject* r = PyObject_CallOneArg(f.ptr(), a.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}
O meth(py::handle o, py::handle name) {
    PyObject* r = PyObject_CallMethodNoArgs(o.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}
O meth(py::handle o, py::handle name, py::handle a) {
    PyObject* r = PyObject_CallMethodOneArg(o.ptr(), name.ptr(), a.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}
// The backlog queue: an exact _CoreQueue in C++, anything else by name.
bool queue_push(py::handle q, py::handle item) {
    return corequeue::is_exact(q) ? corequeue::push_nowait(q, item) : truth(meth(q, NM("PushNowait"), item));
}
O queue_size(py::handle q) { return corequeue::is_exact(q) ? O(py::int_(corequeue::qsize(q))) : get(q, NM("qsize")); }
/// isFull of the backlog: in C++ for an exact queue keeping its own member, else by name.
bool queue_full(py::handle q) {
    const int a = corequeue::is_full(q);
    return a >= 0 ? a != 0 : is(q, NM("isFull"));
}
void clean(py::handle o) {
    if (!o.is_none()) bt2::clean_up(o);
}

using Hold = lockresb::ResourceHold;

/// Whether _SerDes keeps the DeserializeData it was loaded with (restored in C++ then).
bool own_deserializer() {
    auto* tp = reinterpret_cast<PyTypeObject*>(g_serdes_cls.ptr());
    return hostapi::type_lookup(tp, NM("DeserializeData").ptr()) == g_des_own.ptr();
}

/// `_SerDes.DeserializeData(data, True)`: in C++ while the class keeps the member it was loaded
/// with, else the member it has now, by name.
O deserialize_data(py::handle data) {
    if (own_deserializer()) return bt2::deserialize_data(data, true);
    PyObject* r =
        PyObject_CallMethodObjArgs(g_serdes_cls.ptr(), NM("DeserializeData").ptr(), data.ptr(), Py_True, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

// ---------------------------------------------------------------------------------------
// The dump of an API message within this process: the mark, the length of the message's
// compact form (four bytes in this machine's order), that form, and then 'N' (no payload), or
// 'P' or 'D' with the payload's cleaned-up and marshaling flags (compact flag bytes) and its
// dictionary: 'P' pickled, 'D' (a dictionary of plain values only) in the plain form below.

constexpr char kLocalMark[4] = {'\0', 'r', 'v', 'L'};
constexpr size_t kLocalHead = sizeof kLocalMark + sizeof(std::uint32_t);

// The plain form of a dictionary whose keys and values are all exactly None, a truth value, an
// int of 64 bits, a float, a str or bytes (what applications send most): the number of entries
// (four bytes), then key and value of each entry in the dictionary's order, each a tag byte
// followed by its data, numbers in this machine's order: 'n' None, 't' True, 'f' False, 'i' an
// int (eight bytes), 'd' a float (its eight bytes), 's' a str (its kind byte, four bytes of
// length in code points and the code points as stored), 'b' bytes (four bytes of length and the
// bytes). Restoring it makes a dictionary equal to the one the pickle would give: new objects
// of the same types and values, in the same order.

template <class N>
void put_num(std::string& out, N v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class N>
bool get_num(const char*& p, const char* end, N& v) {
    if (end - p < static_cast<std::ptrdiff_t>(sizeof v)) return false;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return true;
}

/// Appends the plain form of `v`; false (with `out` partly written) for a value of another kind.
bool put_plain(std::string& out, PyObject* v) {
    if (v == Py_None) {
        out.push_back('n');
    } else if (v == Py_True || v == Py_False) {
        out.push_back(v == Py_True ? 't' : 'f');
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back('i');
        put_num(out, x);
    } else if (PyFloat_CheckExact(v)) {
        out.push_back('d');
        put_num(out, PyFloat_AS_DOUBLE(v));
    } else if (PyUnicode_CheckExact(v)) {
        if (PyUnicode_READY(v) < 0) throw py::error_already_set();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        if (n > static_cast<Py_ssize_t>(UINT32_MAX)) return false;
        const int kind = PyUnicode_KIND(v);
        out.push_back('s');
        out.push_back(static_cast<char>(kind));
        put_num(out, static_cast<std::uint32_t>(n));
        out.append(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(n) * kind);
    } else if (PyBytes_CheckExact(v)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(v);
        if (n > static_cast<Py_ssize_t>(UINT32_MAX)) return false;
        out.push_back('b');
        put_num(out, static_cast<std::uint32_t>(n));
        out.append(PyBytes_AS_STRING(v), static_cast<size_t>(n));
    } else {
        return false;
    }
    return true;
}

/// Appends the plain form of the dictionary `d`; false, `out` unchanged, when it holds a key or
/// value of another kind (or too many entries).
bool put_plain_dict(std::string& out, PyObject* d) {
    const size_t before = out.size();
    const Py_ssize_t n = PyDict_GET_SIZE(d);
    if (n > static_cast<Py_ssize_t>(UINT32_MAX)) return false;
    put_num(out, static_cast<std::uint32_t>(n));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Nothing below runs Python code: the dictionary cannot change during the walk.
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!put_plain(out, k) || !put_plain(out, v)) {
            out.resize(before);
            return false;
        }
    }
    return true;
}

/// The value of a plain form at `p` (moved past it); a null object for bytes that hold none.
O get_plain(const char*& p, const char* end) {
    if (p >= end) return O();
    const char tag = *p++;
    PyObject* r = nullptr;
    switch (tag) {
        case 'n':
            return py::none();
        case 't':
            return py::bool_(true);
        case 'f':
            return py::bool_(false);
        case 'i': {
            long long x;
            if (!get_num(p, end, x)) return O();
            r = PyLong_FromLongLong(x);
            break;
        }
        case 'd': {
            double x;
            if (!get_num(p, end, x)) return O();
            r = PyFloat_FromDouble(x);
            break;
        }
        case 's': {
            if (p >= end) return O();
            const int kind = static_cast<unsigned char>(*p++);
            std::uint32_t n;
            if ((kind != PyUnicode_1BYTE_KIND && kind != PyUnicode_2BYTE_KIND && kind != PyUnicode_4BYTE_KIND) ||
                !get_num(p, end, n) || static_cast<size_t>(end - p) / kind < n)
                return O();
            if (kind == PyUnicode_4BYTE_KIND) {  // code points past the range are refused by the host
                for (std::uint32_t i = 0; i < n; ++i) {
                    Py_UCS4 c;
                    std::memcpy(&c, p + 4 * static_cast<size_t>(i), sizeof c);
                    if (c > 0x10FFFF) return O();
                }
            }
            r = PyUnicode_FromKindAndData(kind, p, n);
            p += static_cast<size_t>(n) * kind;
            break;
        }
        case 'b': {
            std::uint32_t n;
            if (!get_num(p, end, n) || static_cast<size_t>(end - p) < n) return O();
            r = PyBytes_FromStringAndSize(p, n);
            p += n;
            break;
        }
        default:
            return O();
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

/// The dictionary of the plain form that fills [p, end) exactly; a null object for bytes that
/// hold none.
O get_plain_dict(const char* p, const char* end) {
    std::uint32_t n;
    if (!get_num(p, end, n)) return O();
    O d = py::reinterpret_steal<O>(PyDict_New());
    if (!d) throw py::error_already_set();
    for (std::uint32_t i = 0; i < n; ++i) {
        O k = get_plain(p, end);
        if (!k) return O();
        O v = get_plain(p, end);
        if (!v) return O();
        if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    if (p != end || PyDict_GET_SIZE(d.ptr()) != static_cast<Py_ssize_t>(n)) return O();
    return d;
}

/// The local dump of an exact API message with an exact header and no payload or an exact
/// application payload over a plain dictionary; a null object for any other message, and for a
/// dictionary that does not pickle (the message is then pickled whole, which reports the failure).
O local_dump(py::handle msg) {
    std::string out;
    out.reserve(128);  // the message's form and a few parameters without growing
    out.append(kLocalMark, sizeof kLocalMark);
    out.append(sizeof(std::uint32_t), '\0');
    O pl;
    if (!xmsgcoreimpl::append_compact(msg, out, pl)) return O();
    const std::uint32_t n = static_cast<std::uint32_t>(out.size() - kLocalHead);
    std::memcpy(&out[sizeof kLocalMark], &n, sizeof n);
    if (pl.is_none()) {
        out.push_back('N');
        return py::bytes(out.data(), out.size());
    }
    char flag, skip;
    O cont;
    if (!gwimplad::local_parts(pl, flag, skip, cont)) return O();
    out.push_back('D');
    out.push_back(flag);
    out.push_back(skip);
    if (put_plain_dict(out, cont.ptr())) return py::bytes(out.data(), out.size());
    out.resize(out.size() - 3);
    PyObject* args[] = {cont.ptr(), g_pickle_protocol.ptr()};
    PyObject* d = PyObject_Vectorcall(g_pickle_dumps.ptr(), args, 2, nullptr);
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return O();
    }
    O dd = py::reinterpret_steal<O>(d);
    if (!PyBytes_Check(d)) return O();
    out.push_back('P');
    out.push_back(flag);
    out.push_back(skip);
    out.append(PyBytes_AS_STRING(d), static_cast<size_t>(PyBytes_GET_SIZE(d)));
    return py::bytes(out.data(), out.size());
}

/// The message of a local dump, with a payload over a dictionary of its own; None when the
/// dictionary does not unpickle (reported as for a pickled message); a null object for bytes
/// that are no local dump.
O local_restore(py::handle dump) {
    if (!PyBytes_Check(dump.ptr())) return O();
    const char* p = PyBytes_AS_STRING(dump.ptr());
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(dump.ptr()));
    if (size < kLocalHead + 1 || std::memcmp(p, kLocalMark, sizeof kLocalMark) != 0) return O();
    std::uint32_t n;
    std::memcpy(&n, p + sizeof kLocalMark, sizeof n);
    if (n > size - kLocalHead - 1) return O();
    const char* form = p + kLocalHead;
    const char* kind = form + n;
    const char* end = p + size;
    O payload = py::none();
    if (*kind == 'P' || *kind == 'D') {
        if (end - kind < 3 || !coremessagehdr::is_flag_byte(kind[1]) || !coremessagehdr::is_flag_byte(kind[2]))
            return O();
        O cont;
        if (*kind == 'D') {
            cont = get_plain_dict(kind + 3, end);
            if (!cont) return O();
            if (!own_deserializer()) {
                // A replaced deserialiser is handed the dictionary's pickle, as for a 'P' dump.
                PyObject* args[] = {cont.ptr(), g_pickle_protocol.ptr()};
                PyObject* d = PyObject_Vectorcall(g_pickle_dumps.ptr(), args, 2, nullptr);
                if (!d) throw py::error_already_set();
                cont = deserialize_data(py::reinterpret_steal<O>(d));
            }
        } else {
            O data = py::reinterpret_steal<O>(PyBytes_FromStringAndSize(kind + 3, end - kind - 3));
            if (!data) throw py::error_already_set();
            cont = deserialize_data(data);
        }
        if (cont.is_none()) return py::none();
        if (!PyDict_CheckExact(cont.ptr())) return O();
        payload = gwimplad::from_local_parts(kind[1], kind[2], cont);
    } else if (*kind != 'N' || end - kind != 1) {
        return O();
    }
    try {
        return xmsgcoreimpl::from_compact(form, kind, payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return O();
    }
}

// ---------------------------------------------------------------------------------------
// Mapping helpers: a dict (fast) or any mapping.

/// The value under `key`, or null when there is none.
O map_get(py::handle map, py::handle key) {
    if (PyDict_Check(map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<O>(v) : O();
    }
    int has = PySequence_Contains(map.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::reinterpret_borrow<O>(map)[key] : O();
}
void map_set(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
void map_del(py::handle map, py::handle key) {
    if (PyObject_DelItem(map.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// _DeliveryRetryMap: failed deliveries per agent task id against a threshold. No lock: its
// owner uses it only under its own mutex.

struct RetryMap : bt2::AbsSlotsObject {
    O mr = py::none();   ///< the threshold
    O map = py::none();  ///< agent task id -> count, in insertion order; None without a mapping
};

RetryMap& mpart(py::handle self) {
    if (g_map_cls && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_map_cls.ptr()))
        if (void* v = pyinternals::simple_value(self.ptr())) return *static_cast<RetryMap*>(v);
    return self.cast<RetryMap&>();
}

bool reached(const RetryMap& m, py::handle count) { return !m.mr.is_none() && compare(count, m.mr, Py_GE); }

bool map_is_threshold_reached(RetryMap& m, py::handle atid) {
    if (atid.is_none() || m.map.is_none()) return false;
    O c = map_get(m.map, atid);
    return c && reached(m, c);
}

bool map_update(RetryMap& m, py::handle atid, bool warn) {
    if (atid.is_none()) return false;
    static const Kept kOne(py::int_(1));
    O c;
    if (m.map.is_none()) {
        m.map = py::dict();
        c = py::reinterpret_borrow<O>(kOne.get());
    } else {
        O before = map_get(m.map, atid);
        if (before) {
            PyObject* sum = PyNumber_Add(before.ptr(), kOne.ptr());
            if (!sum) throw py::error_already_set();
            c = py::reinterpret_steal<O>(sum);
        } else {
            c = py::reinterpret_borrow<O>(kOne.get());
        }
    }
    map_set(m.map, atid, c);
    if (warn && !m.mr.is_none() && compare(c, m.mr, Py_EQ))
        logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_012).attr("format")(m.mr, atid));
    return reached(m, c);
}

O map_update_by_list(RetryMap& m, py::handle tasks) {
    if (m.map.is_none()) return py::none();
    O keys = py::reinterpret_steal<O>(PySequence_List(m.map.ptr()));
    if (!keys) throw py::error_already_set();
    for (py::handle k : keys) {
        int in = PySequence_Contains(tasks.ptr(), k.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) map_del(m.map, k);
    }
    py::list out;
    static const Kept kOne(py::int_(1));
    O left = py::reinterpret_steal<O>(PySequence_List(m.map.ptr()));
    if (!left) throw py::error_already_set();
    for (py::handle k : left) {
        PyObject* sum = PyNumber_Add(map_get(m.map, k).ptr(), kOne.ptr());
        if (!sum) throw py::error_already_set();
        O c = py::reinterpret_steal<O>(sum);
        map_set(m.map, k, c);
        if (reached(m, c)) out.append(k);
    }
    if (out.empty()) return py::none();
    return std::move(out);
}

void map_remove(RetryMap& m, py::handle atid) {
    if (atid.is_none() || m.map.is_none()) return;
    if (map_get(m.map, atid)) map_del(m.map, atid);
}

void map_clean_up(py::handle self) {
    RetryMap& m = mpart(self);
    if (!m.map.is_none()) {
        O d = std::move(m.map);
        m.map = py::none();
        meth(d, NM("clear"));
    }
    m.mr = py::none();
}

void map_init(py::handle self, O maxRetry_, O map_) {
    RetryMap& m = mpart(self);
    m.mr = std::move(maxRetry_);
    m.map = std::move(map_);
    bt2::init_root(self);
}

/// The own __init__ of _DeliveryRetryMap and _DispBackLogItem (kept at bind): while a class
/// keeps it, the dispatcher makes its instances directly (the type's allocation and the
/// constructor's body); once it is replaced, the class is called.
Kept g_map_init, g_item_init;

/// Whether the exact class `cls` still constructs with its own __init__ `own`.
bool keeps_own_init(py::handle cls, py::handle own) {
    return own && hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), NM("__init__").ptr()) == own.ptr();
}

/// A new instance of the exact class `cls` in its neutral state (before its constructor's body).
O allocate(py::handle cls) {
    static const Kept kNoArgs(py::tuple(0));
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* made = type->tp_new(type, kNoArgs.ptr(), nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<O>(made);
}

/// _DeliveryRetryMap(maxRetry_, map_).
O new_retry_map(py::handle maxRetry_, py::handle map_) {
    if (!keeps_own_init(g_map_cls, g_map_init)) return g_map_cls.get()(maxRetry_, map_);
    O m = allocate(g_map_cls);
    map_init(m, py::reinterpret_borrow<O>(maxRetry_), py::reinterpret_borrow<O>(map_));
    return m;
}

void bind_retry_map(py::handle scope) {
    auto cls = bt2::object_class<RetryMap, bt2::AbsSlotsObject>(scope, "_DeliveryRetryMap");
    cls.attr("__doc__") = "Failed deliveries per agent task id, against a threshold.";
    def_init(cls, &map_init, py::arg("maxRetry_"), py::arg("map_") = py::none());
    g_map_init.set(cls.attr("__dict__")["__init__"]);
    cls.def(
        "_IsThresholdReached", [](py::handle self, py::handle a) { return map_is_threshold_reached(mpart(self), a); },
        py::arg("agentTID_"));
    cls.def(
        "_UpdateMap", [](py::handle self, py::handle a, py::handle w) { return map_update(mpart(self), a, truth(w)); },
        py::arg("agentTID_"), py::arg("bWarn_") = true);
    cls.def(
        "_UpdateMapByList", [](py::handle self, py::handle l) { return map_update_by_list(mpart(self), l); },
        py::arg("lstTasks_"));
    cls.def(
        "_RemoveTask", [](py::handle self, py::handle a) { map_remove(mpart(self), a); }, py::arg("agentTID_"));
    def_noargs<&map_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &map_clean_up);
    cls.def_property_readonly(mangle("_DeliveryRetryMap", "__mr").c_str(), [](py::handle s) { return mpart(s).mr; });
    cls.def_property_readonly(mangle("_DeliveryRetryMap", "__map").c_str(), [](py::handle s) { return mpart(s).map; });
    g_map_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _DispBackLogItem: one undelivered message with the targets still to be served.

struct BacklogItem : bt2::AbsSlotsObject {
    O rm = py::none(), m = py::none(), at = py::none(), bC = py::none(), bX = py::none(), uid = py::none(),
      dm = py::none(), dp = py::none(), cb = py::none();
    /// A target still to serve, with its receiver's task id as it came into the backlog (None
    /// when not known: the id a give-up is counted for once the target's agent no longer answers
    /// it) and the seed of its receiver's retry count.
    struct Tgt {
        O t, atid;
        int seed = 0;
    };
    /// The targets still to serve, in order. While `at` holds a container that Python code has
    /// seen (given to the item or read from it), that container is what the item holds and this
    /// follows it (sync_targets); otherwise this alone, and `at` is None.
    std::vector<Tgt> tg;
    /// The retry map (`rm`) is still to be made from the targets' seeds, on its first use.
    bool seeded = false;
};

BacklogItem& ipart(py::handle self) {
    if (g_item_cls && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_item_cls.ptr()))
        if (void* v = pyinternals::simple_value(self.ptr())) return *static_cast<BacklogItem*>(v);
    return self.cast<BacklogItem&>();
}

/// Empties a targets' container: a plain list in place, any other container by its own clear.
void clear_targets(py::handle at) {
    if (PyList_CheckExact(at.ptr())) {
        if (PyList_SetSlice(at.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
    } else {
        meth(at, NM("clear"));
    }
}

/// The targets as the container Python code has seen holds them now, each with the task id and
/// seed it had (a target found twice takes the first one's).
void sync_targets(BacklogItem& it) {
    if (it.at.is_none()) return;
    O seq = py::reinterpret_steal<O>(PySequence_List(it.at.ptr()));
    if (!seq) throw py::error_already_set();
    std::vector<BacklogItem::Tgt> now;
    now.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(seq.ptr()); ++k) {
        py::handle t = PyList_GET_ITEM(seq.ptr(), k);
        BacklogItem::Tgt e{py::reinterpret_borrow<O>(t), py::none(), 0};
        for (const auto& was : it.tg)
            if (was.t.is(t)) {
                e.atid = was.atid;
                e.seed = was.seed;
                break;
            }
        now.push_back(std::move(e));
    }
    it.tg = std::move(now);
}

/// Python code hands the item `at` (None or an empty container: no targets) as its targets.
void adopt_targets(BacklogItem& it, O at) {
    it.at = std::move(at);
    if (it.at.is_none())
        it.tg.clear();
    else
        sync_targets(it);
}

/// The targets after a retry: `kept`, when `changed` (else they are the ones held before). The
/// container Python code saw is emptied and dropped then (the next read makes a new one).
void keep_targets(BacklogItem& it, std::vector<BacklogItem::Tgt>&& kept, bool changed) {
    if (changed && !it.at.is_none()) {
        O at = std::move(it.at);
        it.at = py::none();
        clear_targets(at);
    }
    it.tg = std::move(kept);
}

/// _dispatchTargets: the container Python code saw, else a new list of the targets (which
/// Python code has seen from then on); None without targets.
O item_targets(py::handle self) {
    BacklogItem& it = ipart(self);
    if (!it.at.is_none() || it.tg.empty()) return it.at;
    py::list l(static_cast<Py_ssize_t>(it.tg.size()));
    for (size_t k = 0; k < it.tg.size(); ++k)
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(k), O(it.tg[k].t).release().ptr());
    it.at = l;
    return std::move(l);
}

/// The item's retry map, made on its first use from the seeds of the targets it has then.
O& item_retry_map(BacklogItem& it) {
    if (it.seeded) {
        it.seeded = false;
        py::dict seeds;
        for (const auto& e : it.tg)
            if (!e.atid.is_none()) seeds[e.atid] = e.seed;
        it.rm = new_retry_map(py::int_(kMaxRetryCount), seeds);
    }
    return it.rm;
}

/// The item's fields but its targets and retry map.
void fill_item(BacklogItem& it, O bXMsg_, O msgUID_, O msgDump_, O pldDump_, O bCustomPL_, O customDesCB_) {
    it.m = py::none();
    it.bC = std::move(bCustomPL_);
    it.bX = std::move(bXMsg_);
    it.uid = std::move(msgUID_);
    it.dm = std::move(msgDump_);
    it.dp = std::move(pldDump_);
    it.cb = std::move(customDesCB_);
}

void item_init(py::handle self, O bXMsg_, O msgUID_, O msgDump_, O lstDispTgt_, O retryMap_, O pldDump_,
               O bCustomPL_, O customDesCB_) {
    bt2::init_root(self);
    BacklogItem& it = ipart(self);
    it.rm = new_retry_map(py::int_(kMaxRetryCount), retryMap_);
    it.seeded = false;
    it.tg.clear();
    it.at = std::move(lstDispTgt_);
    fill_item(it, std::move(bXMsg_), std::move(msgUID_), std::move(msgDump_), std::move(pldDump_),
              std::move(bCustomPL_), std::move(customDesCB_));
}

/// _DispBackLogItem(bXMsg_, msgUID_, msgDump_, lstDispTgt_, retryMap_, pldDump_=, bCustomPL_=,
/// customDesCB_=) for the targets `tg` (their seeds give the retry map): while the class keeps
/// its own __init__, made directly with the targets held in C++ and the retry map made on its
/// first use; else by calling the class with a list of the targets and a dictionary of the seeds.
O new_backlog_item(py::handle bX, py::handle uid, py::handle dump, std::vector<BacklogItem::Tgt>&& tg, py::handle pld,
                   py::handle bC, py::handle des) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<O>(h); };
    if (!keeps_own_init(g_item_cls, g_item_init)) {
        py::list targets;
        py::dict seeds;
        for (const auto& e : tg) {
            targets.append(e.t);
            seeds[e.atid] = e.seed;
        }
        O item = g_item_cls.get()(bX, uid, dump, targets, seeds, py::arg("pldDump_") = pld, py::arg("bCustomPL_") = bC,
                                  py::arg("customDesCB_") = des);
        BacklogItem& it = ipart(item);
        sync_targets(it);
        for (size_t k = 0; k < it.tg.size() && k < tg.size(); ++k)
            if (it.tg[k].t.is(tg[k].t)) it.tg[k].atid = tg[k].atid;
        return item;
    }
    O item = allocate(g_item_cls);
    bt2::init_root(item);
    BacklogItem& it = ipart(item);
    fill_item(it, own(bX), own(uid), own(dump), own(pld), own(bC), own(des));
    it.tg = std::move(tg);
    it.seeded = true;
    return item;
}

}  // namespace

O deserialize_msg(py::handle bXMsg_, py::handle msgUID_, py::handle msgDump_, py::handle pldDump_,
                  py::handle bCustomPL_, py::handle customDesCB_) {
    O attach = py::none();
    if (!pldDump_.is_none()) {
        if (truth(bCustomPL_)) {
            PyObject* r = PyObject_CallOneArg(customDesCB_.ptr(), pldDump_.ptr());
            if (!r) {
                // Every kind: the application's callback must not end the receiving task.
                py::error_already_set e;
                log_err(ec::UE_00056, text(tid::eLogMsg_SvcDispatcher_TID_010).attr("format")(msgUID_, e.value()));
                return py::none();
            }
            O pl = py::reinterpret_steal<O>(r);
            if (!isinst(pl, g_ipayload) || !is(pl, NM("isValidPayload"))) {
                log_err(ec::UE_00057, text(tid::eLogMsg_SvcDispatcher_TID_011).attr("format")(msgUID_));
                return py::none();
            }
            attach = std::move(pl);
        } else {
            attach = py::reinterpret_borrow<O>(pldDump_);
        }
    }
    O msg;
    if (truth(bXMsg_)) {
        msg = local_restore(msgDump_);
        if (!msg) {  // a pickled message (or bytes that are none: the unpickling reports them)
            msg = deserialize_data(msgDump_);
        }
    } else {
        msg = coremessage::deserialize_fw(msgDump_);
    }
    if (msg.is_none()) {
        log_err(ec::UE_00058, text(tid::eLogMsg_SvcDispatcher_TID_009).attr("format")(msgUID_));
        return py::none();
    }
    if (!attach.is_none()) meth(msg, NM("AttachPayload"), attach);
    return msg;
}

py::handle deserialize_msg_function() { return g_des_fn ? g_des_fn.get() : py::handle(); }

bool exact_dispatcher(py::handle d) {
    if (!g_cls || Py_TYPE(d.ptr()) != reinterpret_cast<PyTypeObject*>(g_cls.ptr())) return false;
    PyObject* dict = hostapi::instance_dict(d.ptr());
    return !dict || PyDict_GET_SIZE(dict) == 0;  // nothing of the class replaced on the instance
}

namespace {

O item_message(py::handle self) {
    BacklogItem& it = ipart(self);
    if (it.uid.is_none()) return py::none();
    if (!it.m.is_none()) return it.m;
    O msg = deserialize_msg(it.bX, it.uid, it.dm, it.dp, it.bC, it.cb);
    if (it.m.is_none() && !it.uid.is_none()) it.m = msg;
    return it.m;
}

/// The agent task id of a target's dispatch agent (None without agent).
O target_atid(py::handle t) {
    O agent, cb;
    if (!dispcatalog::exact_target(t, agent, cb, nullptr)) agent = get(t, NM("_dispatchAgent"));
    return agent.is_none() ? O(py::none()) : runnablecore::agent_task_id(agent);
}

/// The task id of the receiver of the target `e`: its agent's, else the one it had when it
/// came into the backlog (none when neither is known).
O known_atid(const BacklogItem::Tgt& e) {
    O atid = target_atid(e.t);
    return atid.is_none() ? e.atid : atid;
}

O item_update_targets(py::handle self, py::handle lst) {
    BacklogItem& it = ipart(self);
    sync_targets(it);
    O rm = item_retry_map(it);
    py::list ids;
    for (py::handle t : lst) ids.append(target_atid(t));
    O given_up = py::none();
    O r = rm.is_none() ? O(py::none()) : map_update_by_list(mpart(rm), ids);
    if (!r.is_none()) {
        py::list out;
        py::list keep;
        for (py::handle t : lst) {
            int in = PySequence_Contains(r.ptr(), target_atid(t).ptr());
            if (in < 0) throw py::error_already_set();
            (in ? out : keep).append(t);
        }
        // The given list itself loses the targets given up.
        if (PySequence_SetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX, keep.ptr()) < 0) throw py::error_already_set();
        given_up = std::move(out);
    }
    O before = it.at;
    if (!before.is_none() && !before.is(lst)) meth(before, NM("clear"));
    adopt_targets(it, py::len(lst) == 0 ? O(py::none()) : py::reinterpret_borrow<O>(lst));
    return given_up;
}

void item_clean_up(py::handle self) {
    void* own = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_item_cls.ptr())
                    ? pyinternals::simple_value(self.ptr())
                    : nullptr;
    BacklogItem& it = own ? *static_cast<BacklogItem*>(own) : ipart(self);
    if (it.dm.is_none()) return;
    if (!it.m.is_none()) {
        O msg = std::move(it.m);
        it.m = py::none();
        if (!it.dp.is_none()) meth(msg, NM("AttachPayload"), py::none());
        bt2::clean_up(msg);
    }
    it.dp = py::none();
    it.dm = py::none();
    it.tg.clear();
    it.seeded = false;
    if (!it.at.is_none()) {
        O at = std::move(it.at);
        it.at = py::none();
        clear_targets(at);
    }
    if (!it.rm.is_none()) {
        O rm = std::move(it.rm);
        it.rm = py::none();
        bt2::clean_up(rm);
    }
    it.bX = it.cb = it.uid = py::none();
}

void bind_item(py::handle scope) {
    auto cls = bt2::object_class<BacklogItem, bt2::AbsSlotsObject>(scope, "_DispBackLogItem");
    cls.attr("__doc__") = "One undelivered message of the dispatcher's backlog, with the targets still to serve.";
    cls.attr("_MAX_RETRY_COUNT") = kMaxRetryCount;
    const O N = py::none();
    def_init(cls, &item_init, py::arg("bXMsg_"), py::arg("msgUID_"), py::arg("msgDump_"), py::arg("lstDispTgt_"),
             py::arg("retryMap_"), py::arg("pldDump_") = N, py::arg("bCustomPL_") = N, py::arg("customDesCB_") = N);
    cls.def_property_readonly("_msgUID", [](py::handle s) { return ipart(s).uid; });
    cls.def_property_readonly("_msgDump", [](py::handle s) { return ipart(s).dm; });
    cls.def_property_readonly("_pldDump", [](py::handle s) { return ipart(s).dp; });
    cls.def_property_readonly("_bCustomPayload", [](py::handle s) { return ipart(s).bC; });
    cls.def_property_readonly("_customDesCallback", [](py::handle s) { return ipart(s).cb; });
    cls.def_property_readonly("_dispatchTargets", &item_targets);
    cls.def_property_readonly("_message", &item_message);
    cls.def("_UpdateDispTargetList", &item_update_targets, py::arg("lstDispTgt_"));
    cls.def("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    def_noargs<&item_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &item_clean_up);
    cls.def_property_readonly(mangle("_DispBackLogItem", "__at").c_str(), &item_targets);
    cls.def_property_readonly(mangle("_DispBackLogItem", "__rm").c_str(),
                              [](py::handle s) { return item_retry_map(ipart(s)); });
    static const std::pair<const char*, O BacklogItem::*> kFields[] = {
        {"__m", &BacklogItem::m},     {"__bC", &BacklogItem::bC}, {"__bX", &BacklogItem::bX},
        {"__uid", &BacklogItem::uid}, {"__dm", &BacklogItem::dm}, {"__dp", &BacklogItem::dp},
        {"__cb", &BacklogItem::cb}};
    for (auto& f : kFields) {
        auto field = f.second;
        cls.def_property_readonly(mangle("_DispBackLogItem", f.first).c_str(),
                                  [field](py::handle s) { return ipart(s).*field; });
    }
    g_item_cls.set(cls);
    g_item_init.set(cls.attr("__dict__")["__init__"]);
}

// ---------------------------------------------------------------------------------------
// _SvcDispatcher

/// The dispatcher's six fields (None until the construction sets them, again after clean-up).
struct SvcDispatcher : acoreservice::AbsFwService {
    O p = py::none(), ma = py::none(), md = py::none(), iq = py::none(), tr = py::none(), iam = py::none();

    /// Events of one kind for one receiver, reported as one line with their count when the
    /// episode ends.
    struct Episode {
        long long n = 0;
        int why = kLostIrresponsive;
        Clock::time_point first{}, last{};
    };
    /// Per receiving agent (by task id), under __md: when its last refusal was counted as a
    /// failed delivery, the accepted messages given up in the current loss episode and the sends
    /// refused in the current back-pressure episode.
    struct Track {
        bool counting = false;  ///< a refusal was counted and no delivery came since
        Clock::time_point counted{};
        Episode lost, refused;
        bool idle() const { return !counting && lost.n == 0 && refused.n == 0; }
    };
    std::unordered_map<long long, Track> track;
    bool backlog_full_warned = false;  ///< the backlog-full warning of this episode was given
};

SvcDispatcher& dpart(py::handle self) {
    if (g_cls && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr()))
        if (SvcDispatcher* p = pyinternals::part_or_null<SvcDispatcher>(self.ptr())) return *p;
    return self.cast<SvcDispatcher&>();
}

O cls_attr(const char* name) { return g_cls.get().attr(mangle("_SvcDispatcher", name).c_str()); }
void set_cls_attr(const char* name, py::handle v) { g_cls.get().attr(mangle("_SvcDispatcher", name).c_str()) = v; }

bool running(const SvcDispatcher& d) {
    if (d.ft.is_none()) return false;
    const int a = acoretask::exact_state(d.ft, &taskcondition::is_running);  // an exact engine task in C++
    return a >= 0 ? a != 0 : is(d.ft, NM("isRunning"));
}
/// hpDrsAA of the relay: the lifecycle manager engaged the service (or the engagement expired).
bool relay_pending(const SvcDispatcher& d) {
    if (d.ssm.is_none()) return false;
    const int a = acoreservice::relay_engaged(d.ssm);  // the service's own relay in C++
    return a >= 0 ? a != 0 : is(d.ssm, NM("hpDrsAA"));
}
/// Whether the dispatcher may go on delivering (running, relay not engaged).
bool gate_open(const SvcDispatcher& d) { return running(d) && !relay_pending(d); }

long long tid_key(py::handle atid) {
    long long v = PyLong_AsLongLong(atid.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        v = static_cast<long long>(py::hash(atid));
    }
    return v;
}

/// A refused push to an operating agent: counted as a failed delivery in the irresponsive-agents
/// map when the agent took nothing for kFailureStep since the last counted one. True when the
/// agent is (now) irresponsive.
bool count_refusal(SvcDispatcher& d, RetryMap& irr, py::handle atid) {
    auto& t = d.track[tid_key(atid)];
    const auto now = Clock::now();
    if (t.counting && now - t.counted < kFailureStep) return map_is_threshold_reached(irr, atid);
    t.counting = true;
    t.counted = now;
    return map_update(irr, atid, true);
}

/// Reports an episode of the receiver `key` (one line with the count) and starts anew: give-ups
/// are an error, refused sends a warning.
void report_episode(long long key, SvcDispatcher::Episode& e) {
    if (e.n <= 0) return;
    const long long n = e.n;
    e.n = 0;
    switch (e.why) {
        case kRefusedQueueFull:
            logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_019).attr("format")(n, key));
            return;
        case kRefusedBacklogFull:
            logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_020).attr("format")(n));
            return;
        default: break;
    }
    O why;
    switch (e.why) {
        case kLostIrresponsive: why = text(tid::eLogMsg_SvcDispatcher_TID_015).attr("format")(kIrrespSeconds); break;
        case kLostNotOperating: why = text(tid::eLogMsg_SvcDispatcher_TID_016); break;
        case kLostStopped: why = text(tid::eLogMsg_SvcDispatcher_TID_017); break;
        default: why = text(tid::eLogMsg_SvcDispatcher_TID_018); break;
    }
    log_err(ec::UE_00152, text(tid::eLogMsg_SvcDispatcher_TID_014).attr("format")(n, key, why));
}

/// Counts `n` events of kind `why` into the episode `e`.
void count_event(SvcDispatcher::Episode& e, int why, long long n) {
    const auto now = Clock::now();
    if (e.n == 0) e.first = now;
    e.n += n;
    e.last = now;
    e.why = why;
}

/// Reports the episodes that ended (all of them with `all`); forgets agents with nothing left.
void report_losses(SvcDispatcher& d, bool all) {
    const auto now = Clock::now();
    auto ended = [&](const SvcDispatcher::Episode& e) {
        return e.n > 0 && (all || now - e.last >= kLossQuiet || now - e.first >= kLossEpisodeMax);
    };
    for (auto it = d.track.begin(); it != d.track.end();) {
        auto& t = it->second;
        if (ended(t.lost)) report_episode(it->first, t.lost);
        if (ended(t.refused)) report_episode(it->first, t.refused);
        if (t.idle())
            it = d.track.erase(it);
        else
            ++it;
    }
}

/// An accepted message that will not reach agent `atid`: counted for its episode's report and
/// for the shutdown summary.
void give_up(SvcDispatcher& d, py::handle atid, int why, long long n = 1) {
    if (atid.is_none() || n <= 0) return;
    count_event(d.track[tid_key(atid)].lost, why, n);
    rdoutlets::tally_loss(rdoutlets::kMsgGivenUp, n);
}

/// A send refused for back-pressure: counted for the receiver's episode (`key`), and the sending
/// thread's send is told that the refusal is reported so (it answers it without a report).
void refuse_send(SvcDispatcher& d, long long key, int why) {
    count_event(d.track[key].refused, why, 1);
    xmsgchiefimpl::note_refusal_reported();
}

/// A send to the receiver `key` was accepted: its back-pressure episode ends.
void send_accepted(SvcDispatcher& d, long long key) {
    if (d.track.empty()) return;
    auto it = d.track.find(key);
    if (it == d.track.end()) return;
    report_episode(key, it->second.refused);
    if (it->second.idle()) d.track.erase(it);
}

}  // namespace

namespace {
void give_up_backlog(SvcDispatcher& d);
}  // namespace

void run_ended(py::handle rbl) {
    if (!g_cls || !isinst(rbl, g_cls)) return;
    SvcDispatcher& d = dpart(rbl);
    // The loss reports are the dispatcher task's own, also when a framework stop has ended the
    // framework main task's run first and the lifecycle no longer answers for the task.
    logchief::OwnTaskReports own(d.ft);
    give_up_backlog(d);
}

void give_up_unprocessed(py::handle atid, long long n) {
    if (atid.is_none() || n <= 0) return;
    // The report is the calling task's own (the receiver's, at the end of its run).
    logchief::OwnTaskReports own;
    const int why = ssyscommons::shutdown_initiated() ? kLostStopped : kLostNotOperating;
    O disp = g_cls ? cls_attr("__sgltn") : O(py::none());
    O md = disp.is_none() ? O(py::none()) : dpart(disp).md;
    if (!md.is_none()) {
        Hold hd(md);
        SvcDispatcher& d = dpart(disp);
        if (hd.held() && !d.md.is_none()) {
            give_up(d, atid, why, n);
            report_episode(tid_key(atid), d.track[tid_key(atid)].lost);
            return;
        }
    }
    // No dispatcher (or one cleaned up meanwhile): counted and reported alone.
    SvcDispatcher::Episode e;
    e.n = n;
    e.why = why;
    rdoutlets::tally_loss(rdoutlets::kMsgGivenUp, n);
    report_episode(tid_key(atid), e);
}

namespace {

/// The agent took a message: its failures are forgotten and a loss episode of it ends (a
/// back-pressure episode goes on until a send to it is accepted).
void took_message(SvcDispatcher& d, RetryMap& irr, py::handle atid) {
    map_remove(irr, atid);
    if (d.track.empty()) return;
    auto it = d.track.find(tid_key(atid));
    if (it == d.track.end()) return;
    report_episode(it->first, it->second.lost);
    it->second.counting = false;
    if (it->second.idle()) d.track.erase(it);
}

/// The agent is no longer operating: its failures are forgotten (its losses stay to report).
void forget_agent(SvcDispatcher& d, RetryMap& irr, py::handle atid) {
    map_remove(irr, atid);
    auto it = d.track.find(tid_key(atid));
    if (it != d.track.end()) it->second.counting = false;
}

void construct(py::handle self) {
    SvcDispatcher& d = dpart(self);
    d.p = d.ma = d.md = d.iq = d.tr = d.iam = py::none();
    if (!cls_attr("__sgltn").is_none()) {
        bt2::init_root(self);
        oec(ec::VFE_00061);
        return;
    }
    O card = g_xsheet.get()(py::arg("runPhaseFreqMS_") = kRunPhaseFreqMS, py::arg("cceaseFreqMS_") = kCeaseFreqMS);
    acoreservice::service_type().attr("__init__")(self, g_rbl_type.get().attr("eFwDsprRbl"), py::arg("txCard_") = card);
    bt2::clean_up(card);
    if (d.t.is_none()) {
        bt2::clean_up(self);
        return;
    }
    d.p = py::list();
    d.ma = g_mutex.get()();
    d.md = g_mutex.get()();
    static const Kept kDefault = Kept::interned("GetFiniteQueueDefaultSize");
    d.iq = g_queue.get().attr("CreateInstance")(py::arg("maxSize_") = meth(g_queue, kDefault));
    d.tr = g_registry.get()(py::arg("bTaskRegistry_") = true);
    d.iam = g_map_cls.get()(kIrrespThreshold);
}

O get_instance(py::handle bCreate_) {
    O s = cls_attr("__sgltn");
    if (!s.is_none()) return s;
    if (!truth(bCreate_)) return py::none();
    O disp = g_cls.get()();
    if (dpart(disp).t.is_none()) {
        bt2::clean_up(disp);
        return py::none();
    }
    py::dict attrs;
    attrs[g_task_prf.get().attr("_ATTR_KEY_RUNNABLE")] = disp;
    attrs[g_task_prf.get().attr("_ATTR_KEY_TASK_RIGHTS")] = g_right_flag.get().attr("_CoreTaskRightDefaultMask")();
    O prf = g_task_prf.get()(py::arg("tpAttrs_") = attrs);
    if (!is(prf, NM("isValid"))) {
        oec(ec::VFE_00062);
        bt2::clean_up(prf);
        bt2::clean_up(disp);
        return py::none();
    }
    set_cls_attr("__sgltn", disp);
    set_cls_attr("__tskPrf", prf);
    return disp;
}

long long num_registrations(py::handle self) {
    SvcDispatcher& d = dpart(self);
    if (d.t.is_none() || !running(d) || relay_pending(d)) return 0;
    Hold h(d.ma);
    if (!h.held() || d.tr.is_none()) return 0;
    return py::int_(get(d.tr, NM("_regSize")));
}

O to_string(py::handle self, py::handle bVerbose_, py::handle /*annex_*/) {
    if (dpart(self).t.is_none()) return py::none();
    O txt = text(tid::eSvcDispatcher_ToString_001).attr("format")(num_registrations(self));
    return acoreservice::service_type().attr("_ToString")(self, bVerbose_, txt);
}

/// The messages still waiting in the backlog will not be delivered: counted and reported per
/// receiver (the queue's clean-up drops them).
void give_up_backlog(SvcDispatcher& d) {
    O md = d.md, iq = d.iq;
    if (md.is_none() || iq.is_none()) return;
    Hold hd(md);
    if (!hd.held()) return;
    std::vector<O> items;
    if (corequeue::is_exact(iq)) {  // also once the shutdown gate has closed
        for (py::handle it : corequeue::take_left(iq)) items.push_back(py::reinterpret_borrow<O>(it));
    } else {
        for (;;) {
            O it = meth(iq, NM("PopNowait"));
            if (it.is_none()) break;
            items.push_back(std::move(it));
        }
    }
    for (O& it : items) {
        if (!isinst(it, g_item_cls)) continue;
        BacklogItem& bi = ipart(it);
        sync_targets(bi);
        for (const auto& e : bi.tg) give_up(d, known_atid(e), kLostStopped);
        bt2::clean_up(it);
    }
    report_losses(d, true);
}

void clean_up(py::handle self) {
    SvcDispatcher& d = dpart(self);
    // Only the installed singleton uninstalls itself: a refused second dispatcher must not.
    if (cls_attr("__sgltn").is(self)) {
        set_cls_attr("__sgltn", py::none());
        O prf = cls_attr("__tskPrf");
        if (!prf.is_none()) {
            bt2::clean_up(prf);
            set_cls_attr("__tskPrf", py::none());
        }
    }
    O ma = d.ma;
    if (!ma.is_none()) {
        give_up_backlog(d);
        {
            Hold h(ma);
            d.ma = py::none();
            O iam = std::move(d.iam), p = std::move(d.p), iq = std::move(d.iq), tr = std::move(d.tr),
              md = std::move(d.md);
            d.iam = d.p = d.iq = d.tr = d.md = py::none();
            clean(iam);
            if (!p.is_none()) meth(p, NM("clear"));
            clean(iq);  // backlog items still queued are dropped with it
            clean(tr);
            clean(md);
        }
        bt2::clean_up(ma);
    }
    acoreservice::service_type().attr("_CleanUp")(self);
}

// ---------------------------------------------------------------------------------------
// Delivery: one push and its answer.

enum Fate { kAborted, kRefused, kDelivered };

/// The agent's _PushMessage, positional message, dumps, keywords for the rest (a runnable
/// that keeps the runnable core's own is served by it directly).
O push(py::handle agent, py::handle msg, py::handle dump, py::handle pld, py::handle bC, py::handle des,
       py::handle cb) {
    if (runnablecore::keeps_own_push(agent)) return runnablecore::push_message(agent, msg, dump, pld, bC, des, cb);
    PyObject* args[] = {agent.ptr(), msg.ptr(), dump.ptr(), pld.ptr(), bC.ptr(), des.ptr(), cb.ptr()};
    PyObject* r = PyObject_VectorcallMethod(NM("_PushMessage").ptr(), args, 4, g_push_kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

/// An execution command as the delivery reads it: Abort, NOK (Stop or Cancel) or OK. A
/// truth value counts as the runnable core converts it; anything else aborts.
Fate fate_of(py::handle res) {
    if (PyBool_Check(res.ptr())) return res.ptr() == Py_True ? kDelivered : kRefused;
    if (PyLong_Check(res.ptr())) {
        const long long v = int_value(res);
        if (v == -1) return kAborted;
        if (v == 0 || v == 1) return kRefused;
        if (v == 2) return kDelivered;
    }
    return kAborted;
}

/// Task ids as text, joined with the shared separator.
O tid_list_text(const std::vector<O>& ids) {
    py::list parts;
    for (const O& i : ids) parts.append(py::str(i));
    return text(tid::eMisc_Shared_FmtStr_027).attr("join")(parts);
}

/// Gives a detached payload back to its message on every way out of a dispatch.
class Reattach {
public:
    explicit Reattach(py::handle msg) : msg_(msg) {}
    void set(O pl) { pl_ = std::move(pl); }
    void now() {
        if (!pl_) return;
        O pl = std::move(pl_);
        pl_ = O();
        meth(msg_, NM("AttachPayload"), pl);
    }
    ~Reattach() {
        if (!pl_) return;
        try {
            now();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(__func__);
        }
    }

private:
    py::handle msg_;
    O pl_;
};

bool in_list(py::handle lst, py::handle x) {
    int r = PySequence_Contains(lst.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

O dispatch_message(py::handle self, py::handle msg) {
    SvcDispatcher& d = dpart(self);
    const O F = py::bool_(false);
    if (ssyscommons::warn_on_disabled_subsys_msg()) return F;
    if (d.t.is_none() || runnablecore::rbl_in_cease_mode(self) || !running(d) || relay_pending(d)) {
        oec(ec::VFE_00063);
        return F;
    }
    // An exact message with an exact header is read in C++, so is an exact API message with an
    // exact API header; anything else by name.
    coremessage::Parts mp;
    coremessagehdr::Query hq;
    const bool exact = coremessage::exact_parts(msg, mp) && coremessagehdr::exact_query(mp.header, hq);
    const bool exact_x =
        !exact && xmsgcoreimpl::exact_parts(msg, mp) && !mp.header.is_none() && xmsgheadimpl::exact_query(mp.header, hq);
    if (exact || exact_x ? !hq.valid || hq.internal
                         : !isinst(msg, g_imsg) || !is(msg, NM("isValid")) || is(msg, NM("isInternalMsg"))) {
        oec(ec::VFE_00064);
        return F;
    }

    // Payload: plain (none or travelling inside the dump), shared (the same object to every
    // receiver) or custom (the payload class's own bytes and deserialiser).
    Reattach reattach(msg);
    O pld = py::none(), bC = py::none(), des = py::none();
    O P = exact || exact_x ? py::reinterpret_borrow<O>(mp.payload) : get(msg, NM("payload"));
    if (!P.is_none()) {
        const int marshaling = gwimplad::exact_marshaling(P);  // an exact application payload in C++
        if (marshaling == 0 || (marshaling < 0 && !is(P, NM("isMarshalingRequired")))) {
            pld = meth(msg, NM("AttachPayload"), py::none());
            reattach.set(pld);
            bC = F;
        } else if (marshaling < 0 && is(P, NM("isCustomMarshalingRequired"))) {
            if (!truth(meth(g_sscommons, NM("_IsCustomPayloadSerDesEnabled")))) return F;
            O dump;
            try {
                py::handle cls = py::type::handle_of(P);
                O ser = cls.attr("SerializePayload");
                des = cls.attr("DeserializePayload");
                dump = call(ser, P);
            } catch (py::error_already_set& e) {
                // Every kind of exception: the application's serialiser must not end the sender.
                log_err(ec::UE_00059,
                        text(tid::eLogMsg_SvcDispatcher_TID_007).attr("format")(get(msg, NM("header")), e.value()));
                return F;
            }
            if (!PyBytes_Check(dump.ptr())) {
                log_err(ec::UE_00060, text(tid::eLogMsg_SvcDispatcher_TID_008).attr("format")(get(msg, NM("header"))));
                return F;
            }
            pld = std::move(dump);
            bC = py::bool_(true);
            reattach.set(meth(msg, NM("AttachPayload"), py::none()));
        }
    }

    // The message dump.
    O dump;
    if (exact) {
        dump = coremessage::serialize_fw(msg);
    } else if (exact_x && (dump = local_dump(msg))) {
        // the API message's own dump within this process
    } else if (!exact_x && is(msg, NM("isFwMsg"))) {
        dump = coremessage::serialize_fw(msg);
    } else {
        PyObject* r = PyObject_CallFunctionObjArgs(g_ser_object.ptr(), msg.ptr(), Py_True, nullptr);
        if (!r) throw py::error_already_set();
        dump = py::reinterpret_steal<O>(r);
    }
    if (dump.is_none()) return F;
    O hdr = exact || exact_x ? py::reinterpret_borrow<O>(mp.header) : get(msg, NM("header"));

    // The targets, under __ma.
    O targets;
    bool exact_reg = false;
    bool tracked = false;  // every target found valid by an answer that changes with a counted change
    unsigned long long gen = 0;
    {
        Hold ha(d.ma);
        if (!ha.held() || d.tr.is_none()) return F;  // cleaned up meanwhile
        targets = dispcatalog::exact_targets(d.tr, hdr, &tracked, &gen);
        exact_reg = bool(targets);
        if (!targets) targets = meth(d.tr, NM("_GetAllDispatchTargets"), hdr);
        if (targets.is_none()) {
            reattach.now();
            log_err(ec::UE_00061, text(tid::eLogMsg_SvcDispatcher_TID_001).attr("format")(hdr));
            return F;
        }
    }
    const Py_ssize_t n = py::len(targets);
    if (n == 0) return F;

    // Delivery, under __md. The same immutable dumps go to every receiver.
    Hold hd(d.md);
    O iq = d.iq, p = d.p, iam = d.iam;
    if (!hd.held() || iq.is_none() || p.is_none() || iam.is_none()) return F;
    RetryMap& irr = mpart(iam);
    // A message for several receivers needs room for its backlog item before any of them gets
    // it: with the backlog full it is refused as a whole, so that none of them loses it.
    if (n > 1 && queue_full(iq)) {
        refuse_send(d, kSeveralReceivers, kRefusedBacklogFull);
        return F;
    }
    long long delivered = 0;
    std::vector<O> dropped_irresp;  // operating targets found irresponsive at this push
    // What waits for the backlog: made when a first target has to wait.
    std::vector<BacklogItem::Tgt> pending;
    auto wait_for = [&](py::handle t, const O& atid, int seed) {
        pending.push_back({py::reinterpret_borrow<O>(t), atid, seed});
    };
    // The exact registry's answer is a list of its own; any other is copied first.
    O items = exact_reg ? targets : py::reinterpret_steal<O>(PySequence_List(targets.ptr()));
    if (!items) throw py::error_already_set();
    // Whether the gate was found open with no Python code run since (nothing can have closed
    // it in between that a check could tell from a close just after it).
    bool gate_fresh = false;
    // A list of our own: walked by index (no iterator object).
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle t = PyList_GET_ITEM(items.ptr(), i);
        if (!gate_fresh && !gate_open(d)) return F;
        gate_fresh = false;
        O agent, cbk;
        bool t_valid = true;
        // Asked again after the registry's answer: the wait for __md may have let the target's
        // agent stop or the target be dropped meanwhile. An answer that no counted state change
        // since can have changed holds still for a target that keeps its agent.
        const bool known = exact_reg && tracked && state_generation() == gen &&
                           dispcatalog::exact_target(t, agent, cbk, nullptr) && !agent.is_none();
        const bool exact_t = known || read_target(t, agent, cbk, t_valid);
        O atid = t_valid ? runnablecore::agent_task_id(agent) : O(py::none());
        if (atid.is_none()) {
            // A broadcast's receiver that ended after the registry's answer is no fault of the
            // sender: a warning, as the retry cycle gives. A receiver addressed alone is an error.
            O why = text(tid::eLogMsg_SvcDispatcher_TID_005).attr("format")(hdr);
            if (exact || exact_x ? hq.bcast : is(hdr, NM("isBroadcastMsg")))
                logfront::log_warning(why);
            else
                log_err(ec::UE_00150, why);
            continue;
        }
        // A valid exact target's agent was found operating by that same query.
        if (!(exact_t && t_valid) && !runnablecore::agent_operating(agent)) {
            // Likewise a broadcast's receiver whose agent stopped operating meanwhile: a warning.
            O why = text(tid::eLogMsg_SvcDispatcher_TID_002).attr("format")(atid, hdr);
            if (exact || exact_x ? hq.bcast : is(hdr, NM("isBroadcastMsg")))
                logfront::log_warning(why);
            else
                log_err(ec::UE_00151, why);
            map_remove(irr, atid);
            continue;
        }
        if ((!PyList_CheckExact(p.ptr()) || PyList_GET_SIZE(p.ptr()) > 0) && in_list(p, atid)) {
            // Behind the messages that wait for this agent already.
            wait_for(t, atid, map_is_threshold_reached(irr, atid) ? 2 : 0);
            continue;
        }
        O res = push(agent, msg, dump, pld, bC, des, callback_now(t, exact_t, cbk));
        if (!gate_open(d)) return F;
        switch (fate_of(res)) {
            case kAborted:
                map_update(irr, atid, true);
                log_err(ec::UE_00152, text(tid::eLogMsg_SvcDispatcher_TID_013).attr("format")(atid, hdr));
                break;
            case kRefused:
                if (!runnablecore::agent_operating(agent)) {
                    map_update(irr, atid, true);
                    log_err(ec::UE_00152, text(tid::eLogMsg_SvcDispatcher_TID_013).attr("format")(atid, hdr));
                } else if (!count_refusal(d, irr, atid)) {
                    wait_for(t, atid, 1);
                } else {
                    dropped_irresp.push_back(atid);
                }
                break;
            case kDelivered:
                ++delivered;
                // An int id, no loss to report and a plain answer: nothing below runs Python code.
                gate_fresh = d.track.empty() && PyLong_CheckExact(atid.ptr()) &&
                             (PyBool_Check(res.ptr()) || PyLong_CheckExact(res.ptr()));
                took_message(d, irr, atid);
                send_accepted(d, tid_key(atid));
                break;
        }
    }

    bool backlogged = false;
    if (!pending.empty()) {
        O qvx = exact ? O(py::bool_(false)) : exact_x ? O(py::bool_(true)) : get(msg, NM("isQvxMsg"));
        O uid = exact || exact_x ? py::reinterpret_borrow<O>(mp.uid) : get(msg, NM("uniqueID"));
        O item = new_backlog_item(qvx, uid, dump, std::move(pending), pld, bC, des);
        // The receivers' ids, as the item holds them with its targets.
        auto ids_of = [](py::handle item) {
            std::vector<O> ids;
            for (const auto& e : ipart(item).tg) ids.push_back(e.atid);
            return ids;
        };
        if (!queue_push(iq, item)) {
            const std::vector<O> pending_ids = ids_of(item);
            bt2::clean_up(item);
            if (delivered > 0) {
                // Accepted by the others: these receivers lose it. Warned once per episode of a
                // full backlog; the losses are reported with their count.
                if (!d.backlog_full_warned) {
                    d.backlog_full_warned = true;
                    logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_003)
                                              .attr("format")(queue_size(iq), tid_list_text(pending_ids), hdr));
                }
                for (const O& id : pending_ids) give_up(d, id, kLostBacklogFull);
            } else if (pending_ids.size() == 1) {
                // Back-pressure: the send is refused (the sender may send it again later).
                refuse_send(d, tid_key(pending_ids[0]), kRefusedQueueFull);
            } else {
                refuse_send(d, kSeveralReceivers, kRefusedBacklogFull);
            }
        } else {
            d.backlog_full_warned = false;
            const BacklogItem& it = ipart(item);
            if (it.tg.size() == 1) {  // one receiver: its id read in place
                if (!in_list(p, it.tg[0].atid)) meth(p, NM("append"), it.tg[0].atid);
                send_accepted(d, tid_key(it.tg[0].atid));
            } else {
                for (const O& id : ids_of(item)) {
                    if (!in_list(p, id)) meth(p, NM("append"), id);
                    send_accepted(d, tid_key(id));
                }
            }
            backlogged = true;
        }
    }
    if (n > 1 && (delivered > 0 || backlogged)) send_accepted(d, kSeveralReceivers);
    if (delivered > 0 || backlogged)
        for (const O& id : dropped_irresp) give_up(d, id, kLostIrresponsive);
    reattach.now();
    return py::bool_(delivered > 0 || backlogged);
}

// ---------------------------------------------------------------------------------------
// The backlog retry cycle (the dispatcher's run executable).

/// A plain byte string of a bytes-like dump (bytes themselves unchanged).
O plain_bytes(py::handle b) {
    if (PyBytes_CheckExact(b.ptr()) || !PyObject_CheckBuffer(b.ptr())) return py::reinterpret_borrow<O>(b);
    PyObject* r = PyBytes_FromObject(b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

/// Oldest message first: by the magnitude of the unique number (framework messages have
/// negative numbers), stable for equal ones, as the receivers order their queues. Numbers that
/// are machine integers are compared in C++ (a backlog taken in order stays as it is); any
/// other by the host's comparison.
void sort_oldest_first(std::vector<O>& items) {
    std::vector<std::pair<unsigned long long, size_t>> keys;
    keys.reserve(items.size());
    bool plain = true, sorted = true;
    for (size_t k = 0; plain && k < items.size(); ++k) {
        PyObject* uid = ipart(items[k]).uid.ptr();
        unsigned long long key = 0;
        if (uid != Py_None) {
            int overflow = 0;
            const long long v = PyLong_CheckExact(uid) ? PyLong_AsLongLongAndOverflow(uid, &overflow) : 0;
            if (!PyLong_CheckExact(uid) || overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                plain = false;
                break;
            }
            key = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        }
        if (!keys.empty() && key < keys.back().first) sorted = false;
        keys.emplace_back(key, k);
    }
    if (plain) {
        if (sorted) return;
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<O> out;
        out.reserve(items.size());
        for (const auto& kv : keys) out.push_back(std::move(items[kv.second]));
        items = std::move(out);
        return;
    }
    std::vector<std::pair<O, O>> keyed;
    keyed.reserve(items.size());
    for (O& it : items) {
        O uid = ipart(it).uid;
        O key = uid.is_none() ? O(py::int_(0)) : py::reinterpret_steal<O>(PyNumber_Absolute(uid.ptr()));
        if (!key) throw py::error_already_set();
        keyed.emplace_back(std::move(key), std::move(it));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const std::pair<O, O>& a, const std::pair<O, O>& b) {
        return compare(a.first, b.first, Py_LT);
    });
    for (size_t k = 0; k < keyed.size(); ++k) items[k] = std::move(keyed[k].second);
}

O run_executable(py::handle self) {
    SvcDispatcher& d = dpart(self);
    const O F = py::bool_(false);
    if (!running(d)) return F;
    if (relay_pending(d)) {
        {
            Hold hd(d.md);
            if (hd.held()) report_losses(d, true);
        }
        if (!is(d.ssm, NM("hpDrsAB"))) meth(d.ssm, NM("_HMDrsBA"));
        return F;
    }
    O tr = d.tr;
    if (tr.is_none()) return F;
    meth(tr, NM("_DropInvalidTargets"));

    Hold hd(d.md);
    O iq = d.iq, p = d.p, iam = d.iam;
    if (!hd.held() || iq.is_none() || p.is_none() || iam.is_none()) return F;
    RetryMap& irr = mpart(iam);
    const long long n = py::int_(queue_size(iq));
    if (n < 1) {
        // The pending list is emptied; an empty one of the host's own kind is left as it is.
        if (!PyList_CheckExact(p.ptr()) || PyList_GET_SIZE(p.ptr()) > 0) meth(p, NM("clear"));
        if (!d.track.empty()) report_losses(d, false);
        return py::bool_(running(d));
    }
    const bool exact_q = corequeue::is_exact(iq);
    std::vector<O> items;
    items.reserve(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) {
        O it = exact_q ? corequeue::pop_nowait(iq) : meth(iq, NM("PopNowait"));
        if (it.is_none()) break;
        items.push_back(std::move(it));
    }
    if (items.empty()) return py::bool_(running(d));
    sort_oldest_first(items);

    std::vector<O> pending_agents;  // agents with messages still waiting, in order
    std::vector<O> refused_now;     // agents that refused a message in this cycle
    auto listed = [](const std::vector<O>& ids, py::handle x) {
        for (const O& id : ids)
            if (id.is(x) || compare(id, x, Py_EQ)) return true;
        return false;
    };
    auto add_agent = [&](py::handle atid) {
        if (!atid.is_none() && !listed(pending_agents, atid)) pending_agents.push_back(py::reinterpret_borrow<O>(atid));
    };
    // The header of an item's message, for a report (None when it cannot be rebuilt).
    auto header_of = [](py::handle item) -> O {
        O msg = item_message(item);
        if (msg.is_none()) return py::none();
        coremessage::Parts mp;
        if (xmsgcoreimpl::exact_parts(msg, mp)) return py::reinterpret_borrow<O>(mp.header);
        return get(msg, NM("header"));
    };
    // Puts an item back into the backlog with its targets, whose receivers are `ids` (cleaned up,
    // with the warning, when the queue refuses it); its agents then still have messages waiting.
    auto put_back = [&](py::handle item, const std::vector<O>& ids) {
        if (ipart(item).tg.empty()) {
            bt2::clean_up(item);
            return;
        }
        if (!queue_push(iq, item)) {
            logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_003)
                                      .attr("format")(queue_size(iq), tid_list_text(ids), header_of(item)));
            bt2::clean_up(item);
            return;
        }
        for (const O& id : ids) add_agent(id);
    };
    // The cycle was cut short: what was taken out and not handled goes back, untouched.
    auto put_back_from = [&](size_t from) {
        for (size_t j = from; j < items.size(); ++j) {
            BacklogItem& it = ipart(items[j]);
            sync_targets(it);
            std::vector<O> ids;
            for (const auto& e : it.tg) ids.push_back(target_atid(e.t));
            put_back(items[j], ids);
        }
    };
    // The pending-agents list: left as it is when it holds these agents already.
    auto close = [&] {
        if (PyList_CheckExact(p.ptr()) && PyList_GET_SIZE(p.ptr()) == static_cast<Py_ssize_t>(pending_agents.size())) {
            bool same = true;
            for (size_t k = 0; same && k < pending_agents.size(); ++k)
                same = PyList_GET_ITEM(p.ptr(), static_cast<Py_ssize_t>(k)) == pending_agents[k].ptr();
            if (same) return;
        }
        meth(p, NM("clear"));
        for (const O& id : pending_agents) meth(p, NM("append"), id);
    };

    // Per item (storage kept from item to item): each target's receiver and what became of it,
    // the receivers of the targets kept.
    enum Keep : char { kDropped, kRetry, kHeld };
    std::vector<O> atids, ids;
    std::vector<char> fate;
    for (size_t i = 0; i < items.size(); ++i) {
        py::handle item = items[i];
        BacklogItem& it = ipart(item);
        if (!gate_open(d)) {
            put_back_from(i);
            break;
        }
        if (it.uid.is_none()) {
            bt2::clean_up(item);  // cleaned up already: nothing can be delivered
            continue;
        }
        sync_targets(it);
        // The message is rebuilt only for a receiver that is not served by the runnable core's
        // own push (which takes the unique id and kind the item holds) and for reports.
        bool unbuilt = false;  // its message cannot be had
        auto message = [&]() -> O {
            if (unbuilt) return py::none();
            O msg = item_message(item);
            unbuilt = msg.is_none();
            return msg;
        };
        // Both dumps as plain byte strings, the payload in every mode as dispatch handed it.
        O dump = plain_bytes(it.dm);
        O pld = truth(it.bC) ? plain_bytes(it.dp) : it.dp;
        O bC = it.bC, des = it.cb, uid = it.uid, qvx = it.bX;
        std::vector<BacklogItem::Tgt> targets = std::move(it.tg);
        it.tg.clear();
        const size_t nt = targets.size();
        atids.assign(nt, O());
        fate.assign(nt, kDropped);
        ids.clear();
        // The targets kept among the first `upto` (their receivers appended to `ids`): those to
        // retry, then those held, each in their order. `changed` when that is not the order they
        // had or one of them is no longer among them; all of them unchanged are moved back.
        auto kept_targets = [&](size_t upto, bool& changed) {
            changed = false;
            bool held_seen = false;
            for (size_t j = 0; j < upto; ++j) {
                if (fate[j] == kDropped || (fate[j] == kRetry && held_seen)) changed = true;
                if (fate[j] == kHeld) held_seen = true;
            }
            std::vector<BacklogItem::Tgt> kept;
            if (!changed && upto == nt) {
                for (size_t j = 0; j < nt; ++j) ids.push_back(atids[j]);
                kept = std::move(targets);
                return kept;
            }
            changed = true;
            for (char f : {kRetry, kHeld})
                for (size_t j = 0; j < upto; ++j)
                    if (fate[j] == f) {
                        kept.push_back(targets[j]);
                        ids.push_back(atids[j]);
                    }
            return kept;
        };
        for (size_t k = 0; k < nt; ++k) {
            py::handle t = targets[k].t;
            // An exact target is read in C++ (its validity asks whether its agent operates);
            // any other by name.
            O agent, cbk;
            bool t_valid;
            const bool exact_t = read_target(t, agent, cbk, t_valid);
            O atid = t_valid ? runnablecore::agent_task_id(agent) : O(py::none());
            if (atid.is_none()) {
                // A receiver known from the message's dispatch no longer takes messages.
                O known = known_atid(targets[k]);
                if (!known.is_none()) {
                    give_up(d, known, kLostNotOperating);
                    forget_agent(d, irr, known);
                } else {
                    logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_005).attr("format")(header_of(item)));
                }
                continue;
            }
            if (!(exact_t && t_valid) && !runnablecore::agent_operating(agent)) {
                give_up(d, atid, kLostNotOperating);
                forget_agent(d, irr, atid);
                continue;
            }
            if (map_is_threshold_reached(irr, atid)) {
                give_up(d, atid, kLostIrresponsive);
                continue;
            }
            atids[k] = atid;
            if (listed(refused_now, atid)) {
                // The agent refused an older message in this cycle: this one must not overtake
                // it. Kept for the next cycle; not a failed delivery.
                fate[k] = kHeld;
                continue;
            }
            O res;
            if (runnablecore::keeps_own_push(agent)) {
                // No Python code ran since the exact target was read: its callback is current.
                res = runnablecore::push_parts(agent, uid, qvx, dump, pld, bC, des,
                                               exact_t ? cbk : callback_now(t, exact_t, cbk));
            } else {
                O msg = message();
                if (msg.is_none()) continue;  // reported: this receiver cannot be given it
                res = push(agent, msg, dump, pld, bC, des, callback_now(t, exact_t, cbk));
            }
            const Fate f = fate_of(res);
            if (!gate_open(d)) {
                // Cut short right after a push: the item goes back with what is still to be
                // served (this target too when it refused), the rest of the backlog as well.
                std::vector<BacklogItem::Tgt> rest;
                std::vector<O> rest_ids;
                if (f == kRefused) {
                    rest.push_back(targets[k]);
                    rest_ids.push_back(atid);
                }
                for (size_t j = k + 1; j < nt; ++j) {
                    rest.push_back(targets[j]);
                    rest_ids.push_back(target_atid(targets[j].t));
                }
                bool changed;
                std::vector<BacklogItem::Tgt> left = kept_targets(k, changed);
                for (size_t j = 0; j < rest.size(); ++j) {
                    left.push_back(std::move(rest[j]));
                    ids.push_back(std::move(rest_ids[j]));
                }
                keep_targets(it, std::move(left), true);
                put_back(item, ids);
                put_back_from(i + 1);
                close();
                return F;
            }
            if (f == kAborted) {
                map_update(irr, atid, true);
                give_up(d, atid, kLostNotOperating);
            } else if (f == kRefused) {
                if (!runnablecore::agent_operating(agent)) {
                    map_update(irr, atid, true);
                    give_up(d, atid, kLostNotOperating);
                } else if (!count_refusal(d, irr, atid)) {
                    fate[k] = kRetry;
                    refused_now.push_back(atid);
                } else {
                    give_up(d, atid, kLostIrresponsive);
                }
            } else {
                took_message(d, irr, atid);
            }
        }
        // A target stays in the backlog while its agent operates and is not irresponsive: the
        // item's own count of tries gives nobody up (a receiver that keeps taking messages may
        // need many tries during a long burst).
        bool changed;
        std::vector<BacklogItem::Tgt> kept = kept_targets(nt, changed);
        if (kept.empty()) {
            bt2::clean_up(item);
            continue;
        }
        keep_targets(it, std::move(kept), changed);
        put_back(item, ids);
    }
    close();
    report_losses(d, false);
    return py::bool_(running(d));
}

// ---------------------------------------------------------------------------------------
// Dispatch-filter registrations

template <bool kInsert>
bool registration(py::handle self, py::handle sieve, py::handle agent, py::handle cb) {
    SvcDispatcher& d = dpart(self);
    if (d.t.is_none() || !running(d) || relay_pending(d)) return false;
    if (!isinst(sieve, dispsieve::filter_type()) || !is(sieve, NM("isValid"))) return false;
    Hold ha(d.ma);
    if (!ha.held() || d.tr.is_none()) return false;
    static const Kept kArgs = Kept(py::make_tuple("callback_"));
    PyObject* args[] = {d.tr.ptr(), sieve.ptr(), agent.ptr(), cb.ptr()};
    PyObject* r = PyObject_VectorcallMethod(
        kInsert ? NM("_InsertDispatchFilter").ptr() : NM("_EraseDispatchFilter").ptr(), args, 3, kArgs.ptr());
    if (!r) throw py::error_already_set();
    return truth(py::reinterpret_steal<O>(r));
}

PyObject* dispatch_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = fastcall_arg("_DispatchMessage", "msg_", args, nargs, kwnames);
    if (!msg) return nullptr;
    return c_entry([&] { return dispatch_message(self, msg).release().ptr(); });
}

}  // namespace

py::object dispatch(py::handle disp, py::handle msg) {
    if (exact_dispatcher(disp)) return dispatch_message(disp, msg);
    return py::reinterpret_borrow<O>(disp).attr(NM("_DispatchMessage"))(msg);
}

namespace {

void bind_dispatcher(py::module_& m) {
    py::class_<SvcDispatcher, acoreservice::AbsFwService> cls(
        m, "_SvcDispatcher", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&acoreservice::service_type_setup<SvcDispatcher>));
    cls.attr("__doc__") =
        "The dispatcher service: delivers messages between tasks and retries its backlog.\n\n"
        "Message dumps are pickled bytes of this process and its children; they are never taken\n"
        "from outside, since restoring them runs whatever code they name.";
    g_cls.set(cls);
    bind_retry_map(cls);
    bind_item(cls);
    const O N = py::none();
    set_cls_attr("__IRRESP_THRESHOLD", py::int_(kIrrespThreshold));
    set_cls_attr("__sgltn", N);
    set_cls_attr("__tskPrf", N);
    def_init(cls, &construct);
    cls.def_static(
        "_GetInstance", [](py::handle b) { return get_instance(b); }, py::arg("bCreate_") = false);
    fastargs::def(cls, m.attr("__name__"), "_DeserializeMsg",
                  {{"bXMsg_"},
                   {"msgUID_"},
                   {"msgDump_"},
                   {"pldDump_", Py_None},
                   {"bCustomPL_", Py_None},
                   {"customDesCB_", Py_None}},
                  [](PyObject* const* a) { return deserialize_msg(a[0], a[1], a[2], a[3], a[4], a[5]); });
    g_des_fn.set(cls.attr("_DeserializeMsg"));
    cls.attr("_DeserializeMsg") = host("builtins", "staticmethod")(g_des_fn.get());
    cls.def_property_readonly("_isSelfManagingInternalQueue", [](py::handle) { return true; });
    cls.def_property_readonly("_numRegisterations", &num_registrations);
    cls.def("_RegisterAgentDispatchFilter", &registration<true>, py::arg("dispSieve_"), py::arg("dispAgent_"),
            py::arg("callback_") = N);
    cls.def("_DeregisterAgentDispatchFilter", &registration<false>, py::arg("dispSieve_"), py::arg("dispAgent_"),
            py::arg("callback_") = N);
    static PyMethodDef dispatch_def = {"_DispatchMessage",
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_entry)),
                                       METH_FASTCALL | METH_KEYWORDS, "_DispatchMessage(msg_)\n--\n\n"};
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &dispatch_def);
    if (!descr) throw py::error_already_set();
    cls.attr("_DispatchMessage") = py::reinterpret_steal<O>(descr);
    cls.def("_ToString", &to_string, py::arg("bVerbose_") = false, py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
    def_noargs<&run_executable>(cls, "_RunExecutable");
    static const std::pair<const char*, O SvcDispatcher::*> kFields[] = {
        {"__p", &SvcDispatcher::p},   {"__ma", &SvcDispatcher::ma}, {"__md", &SvcDispatcher::md},
        {"__iq", &SvcDispatcher::iq}, {"__tr", &SvcDispatcher::tr}, {"__iam", &SvcDispatcher::iam}};
    for (auto& f : kFields) {
        auto field = f.second;
        cls.def_property_readonly(mangle("_SvcDispatcher", f.first).c_str(),
                                  [field](py::handle s) { return dpart(s).*field; });
    }
}

/// The module-level names of the neighbours that the dispatcher uses.
void bind_names(py::module_& m) {
    struct Name {
        const char* name;
        const char* module;
        const char* attr;
    };
#define RV_DUV "redovurava._qrte._duv.fwssys."
    static const Name kNames[] = {
        {"IPayload", "quarvex", "IPayload"},
        {"_sscommons", RV_DUV "assys.ssyscommons", nullptr},
        {"logfront", RV_DUV "fwcore.logging.logfront", nullptr},
        {"vlogfront", RV_DUV "fwcore.logging.vlogfront", nullptr},
        {"_AbsFwService", RV_DUV "fwcore.ipc.fws.acoreservice", "_AbsFwService"},
        {"_Mutex", RV_DUV "fwcore.ipc.ipcp.lockres", "_Mutex"},
        {"_ERblType", RV_DUV "fwcore.ipc.tsk.taskkit", "_ERblType"},
        {"_TaskXSheet", RV_DUV "fwcore.ipc.tsk.taskxsheet", "_TaskXSheet"},
        {"_CoreTaskProfile", RV_DUV "fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile"},
        {"_ETaskRightFlag", RV_DUV "fwcore.ipc.tsk.taskkit", "_ETaskRightFlag"},
        {"_AbsSlotsObject", RV_DUV "fwcore.types.basetypes2", "_AbsSlotsObject"},
        {"_SerDes", RV_DUV "fwcore.types.basetypes2", "_SerDes"},
        {"_ICoreMessage", RV_DUV "fwmsg.msg.ifcoremessage", "_ICoreMessage"},
        {"_CoreMessage", RV_DUV "fwmsg.msg.coremessage", "_CoreMessage"},
        {"_CoreQueue", RV_DUV "fwmsg.msg.corequeue", "_CoreQueue"},
        {"_DispatchFilter", RV_DUV "fwmsg.disp.dispsieve", "_DispatchFilter"},
        {"_DispatchRegistry", RV_DUV "fwmsg.disp.dispcatalog", "_DispatchRegistry"},
        {"_EFwErrorCode", RV_DUV "fwerrh.coreerrorcodes", "_EFwErrorCode"},
        {"_ECoreTextID", "redovurava._qrte._duv.fwtdb.coretextid", "_ECoreTextID"},
        {"_CoreTDbEngine", "redovurava._qrte._duv.fwtdb.coretdbengine", "_CoreTDbEngine"},
    };
#undef RV_DUV
    for (const Name& n : kNames) {
        O src = py::module_::import(n.module);
        m.attr(n.name) = n.attr ? O(src.attr(n.attr)) : src;
    }
    g_sscommons.set(m.attr("_sscommons"));
    g_mutex.set(m.attr("_Mutex"));
    g_queue.set(m.attr("_CoreQueue"));
    g_registry.set(m.attr("_DispatchRegistry"));
    g_xsheet.set(m.attr("_TaskXSheet"));
    g_task_prf.set(m.attr("_CoreTaskProfile"));
    g_right_flag.set(m.attr("_ETaskRightFlag"));
    g_rbl_type.set(m.attr("_ERblType"));
    g_imsg.set(m.attr("_ICoreMessage"));
    g_ipayload.set(m.attr("IPayload"));
    g_ser_object.set(m.attr("_SerDes").attr("SerializeObject"));
    g_serdes_cls.set(m.attr("_SerDes"));
    PyObject* des_own =
        hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(g_serdes_cls.ptr()), NM("DeserializeData").ptr());
    g_des_own.set(py::reinterpret_borrow<O>(des_own ? des_own : Py_None));

    g_own_agent_tid.set(py::reinterpret_borrow<O>(hostapi::type_lookup(
        reinterpret_cast<PyTypeObject*>(runnablecore::runnable_type().ptr()), NM("_agentTaskID").ptr())));
    dispcatalog::set_agent_task_id(&own_agent_task_id);
    dispcatalog::set_agent_is_xtask(&runnablecore::agent_is_xtask);
    g_push_kw.set(py::make_tuple("bCustomPL_", "customDesCB_", "callback_"));
    g_pickle_dumps.set(py::reinterpret_borrow<O>(host("pickle", "dumps")));
    g_pickle_protocol.set(py::reinterpret_borrow<O>(host("pickle", "HIGHEST_PROTOCOL")));
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve");
    bind_dispatcher(m);
    bind_names(m);
}

}  // namespace rv::svcdisp
