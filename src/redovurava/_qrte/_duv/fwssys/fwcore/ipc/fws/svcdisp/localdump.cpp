// Dispatcher service: the dump of an API message within this process (see svcdisp.cpp) and the
// restore of pickled dumps.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"

namespace rv::svcdisp::internal {
namespace {

// _SerDes's DeserializeData, called on the class: in C++ while the class keeps the one it was
// loaded with (the class is the base types' module's; its table here answers for the restore).
enum SerDesMember { kDeserializeData };
NativeMembers g_serdes_members("svcdisp:_SerDes", {"DeserializeData"}, NativeMembers::Classes::exact);
constexpr uint64_t bit(SerDesMember m) { return NativeMembers::bit(m); }

/// Whether _SerDes keeps the DeserializeData it was loaded with (restored in C++ then).
bool own_deserializer() { return g_serdes_members.type_keeps(g_serdes_cls, bit(kDeserializeData)); }

}  // namespace

void bind_serdes(py::handle serdes_cls) { g_serdes_members.bind(serdes_cls); }

O deserialize_data(py::handle data) {
    if (own_deserializer()) return bt2::deserialize_data(data, true);
    return call_method(g_serdes_cls, NM("DeserializeData"), data, Py_True);
}

namespace {

// ---------------------------------------------------------------------------------------
// The dump of an API message within this process: a byte string (the head) or a tuple of the
// head and the values it shares. The head holds the mark, the length of the message's compact
// form (four bytes in this machine's order), that form, and then 'N' (no payload), or 'P', 'Q'
// or 'D' with the payload's cleaned-up and marshaling flags (compact flag bytes): 'P' followed
// by its dictionary pickled, 'Q' for a dictionary whose pickle is the tuple's second item (a
// long pickle is not copied into the head), 'D' followed by the plain form of a dictionary of
// plain values only (below).

constexpr char kLocalMark[4] = {'\0', 'r', 'v', 'L'};
constexpr size_t kLocalHead = sizeof kLocalMark + sizeof(std::uint32_t);

// The plain form of a dictionary whose keys and values are all exactly None, a truth value, an
// int of 64 bits, a float, a str or bytes (what applications send most): the number of entries
// (four bytes), then key and value of each entry in the dictionary's order, each a tag byte
// followed by its data, numbers in this machine's order: 'n' None, 't' True, 'f' False, 'i' an
// int (eight bytes), 'd' a float (its eight bytes), 's' a str (its kind byte, four bytes of
// length in code points and the code points as stored), 'b' bytes (four bytes of length and the
// bytes), 'r' a str or bytes of at least kShareFrom bytes of data, shared (four bytes: its
// position in the dump's tuple). Restoring it makes a dictionary of its own equal to the one the
// pickle would give, in the same order: new objects of the same types and values, and the shared
// values themselves (immutable: every receiver may hold the same object).

/// The size from which a str's or bytes' data is shared rather than copied.
constexpr size_t kShareFrom = 256;
/// The size from which a dictionary's pickle is the dump tuple's second item.
constexpr size_t kSharePickleFrom = 4096;

template <class N>
bool get_num(const char*& p, const char* end, N& v) {
    if (end - p < static_cast<std::ptrdiff_t>(sizeof v)) return false;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return true;
}

/// Counts the plain form's bytes and its shared values (the first of the form's two walks).
struct Sizer {
    size_t n = 0, shared = 0;
    void put(char) { ++n; }
    void put(const void*, size_t k) { n += k; }
    bool share(PyObject*) {
        ++shared;
        n += 1 + sizeof(std::uint32_t);
        return true;
    }
};

/// Writes the plain form into the space the Sizer counted, keeping the shared values: false when
/// the walk would write past the space or share more (the dictionary changed between the walks).
struct Writer {
    char* p;
    char* end;
    std::vector<O>& shared;
    size_t room;  ///< the shared values the Sizer counted
    bool ok = true;
    void put(char c) {
        if (p < end)
            *p++ = c;
        else
            ok = false;
    }
    void put(const void* d, size_t k) {
        if (static_cast<size_t>(end - p) >= k) {
            std::memcpy(p, d, k);
            p += k;
        } else {
            ok = false;
        }
    }
    bool share(PyObject* v) {
        if (shared.size() >= room) return ok = false;
        shared.push_back(py::reinterpret_borrow<O>(v));
        put('r');
        const std::uint32_t at = static_cast<std::uint32_t>(shared.size());  // item 0 is the head
        put(&at, sizeof at);
        return ok;
    }
};

template <class S, class N>
void put_num(S& out, N v) {
    out.put(&v, sizeof v);
}

/// Puts the plain form of `v`; false for a value of another kind.
template <class S>
bool put_plain(S& out, PyObject* v) {
    if (v == Py_None) {
        out.put('n');
    } else if (v == Py_True || v == Py_False) {
        out.put(v == Py_True ? 't' : 'f');
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.put('i');
        put_num(out, x);
    } else if (PyFloat_CheckExact(v)) {
        out.put('d');
        put_num(out, PyFloat_AS_DOUBLE(v));
    } else if (PyUnicode_CheckExact(v)) {
        if (PyUnicode_READY(v) < 0) throw py::error_already_set();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        if (n > static_cast<Py_ssize_t>(UINT32_MAX)) return out.share(v);
        const int kind = PyUnicode_KIND(v);
        const size_t size = static_cast<size_t>(n) * kind;
        if (size >= kShareFrom) return out.share(v);
        out.put('s');
        out.put(static_cast<char>(kind));
        put_num(out, static_cast<std::uint32_t>(n));
        out.put(PyUnicode_DATA(v), size);
    } else if (PyBytes_CheckExact(v)) {
        const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(v));
        if (n >= kShareFrom) return out.share(v);
        out.put('b');
        put_num(out, static_cast<std::uint32_t>(n));
        out.put(PyBytes_AS_STRING(v), n);
    } else {
        return false;
    }
    return true;
}

/// Walks the dictionary `d` into `out`: false when it holds a key or value of another kind (or
/// too many entries).
template <class S>
bool put_plain_dict(S& out, PyObject* d) {
    const Py_ssize_t n = PyDict_GET_SIZE(d);
    if (n > static_cast<Py_ssize_t>(UINT32_MAX)) return false;
    put_num(out, static_cast<std::uint32_t>(n));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Nothing below runs Python code: the dictionary cannot change during the walk.
    while (PyDict_Next(d, &pos, &k, &v))
        if (!put_plain(out, k) || !put_plain(out, v)) return false;
    return true;
}

/// The value of a plain form at `p` (moved past it), shared values taken from the dump's tuple
/// `shared` (null for a dump without); a null object for bytes that hold none.
O get_plain(const char*& p, const char* end, PyObject* shared) {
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
        case 'r': {
            std::uint32_t at;
            if (!shared || !get_num(p, end, at) || at == 0 || at >= static_cast<size_t>(PyTuple_GET_SIZE(shared)))
                return O();
            PyObject* v = PyTuple_GET_ITEM(shared, at);
            if (!PyBytes_CheckExact(v) && !PyUnicode_CheckExact(v)) return O();
            return py::reinterpret_borrow<O>(v);
        }
        default:
            return O();
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

/// The dictionary of the plain form that fills [p, end) exactly; a null object for bytes that
/// hold none.
O get_plain_dict(const char* p, const char* end, PyObject* shared) {
    std::uint32_t n;
    if (!get_num(p, end, n)) return O();
    O d = py::reinterpret_steal<O>(PyDict_New());
    if (!d) throw py::error_already_set();
    for (std::uint32_t i = 0; i < n; ++i) {
        O k = get_plain(p, end, shared);
        if (!k) return O();
        O v = get_plain(p, end, shared);
        if (!v) return O();
        if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    if (p != end || PyDict_GET_SIZE(d.ptr()) != static_cast<Py_ssize_t>(n)) return O();
    return d;
}

/// A new byte string of `size` bytes beginning with `head` (the rest to be written).
O head_bytes(const std::string& head, size_t size, char*& rest) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!b) throw py::error_already_set();
    std::memcpy(PyBytes_AS_STRING(b), head.data(), head.size());
    rest = PyBytes_AS_STRING(b) + head.size();
    return py::reinterpret_steal<O>(b);
}

/// The dump of the byte string `head` and the values it shares (the head alone without any).
O dump_of(O head, std::vector<O>& shared) {
    if (shared.empty()) return head;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(shared.size() + 1));
    if (!t) throw py::error_already_set();
    PyTuple_SET_ITEM(t, 0, head.release().ptr());
    for (size_t i = 0; i < shared.size(); ++i) PyTuple_SET_ITEM(t, i + 1, shared[i].release().ptr());
    return py::reinterpret_steal<O>(t);
}

/// The dump with the plain form of the exact dictionary `d` after `head` (the compact form and
/// the kind's three bytes); a null object when `d` holds a value of another kind.
O plain_dump(const std::string& head, PyObject* d) {
    Sizer s;
    if (!put_plain_dict(s, d)) return O();
    char* rest;
    O b = head_bytes(head, head.size() + s.n, rest);
    std::vector<O> shared;
    shared.reserve(s.shared);
    // Allocating the byte string runs no Python code: the second walk sees what the first saw.
    Writer w{rest, rest + s.n, shared, s.shared};
    if (!put_plain_dict(w, d) || !w.ok || w.p != w.end || shared.size() != s.shared) return O();
    return dump_of(std::move(b), shared);
}

/// Whether `v` has a plain form (put_plain would put or share it), with nothing counted or
/// written: the kinds alone, and for an int whether it has 64 bits.
inline bool has_plain_form(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) {
        if (PyUnicode_READY(v) < 0) throw py::error_already_set();
        return true;  // copied or shared, whatever its length
    }
    if (t == &PyLong_Type) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    return v == Py_None || t == &PyBool_Type || t == &PyFloat_Type || t == &PyBytes_Type;
}

/// Whether the dictionary `d` has a plain form (as put_plain_dict finds it, nothing written).
bool plain_dict(PyObject* d) {
    if (PyDict_GET_SIZE(d) > static_cast<Py_ssize_t>(UINT32_MAX)) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Nothing below runs Python code: the dictionary cannot change during the walk, which ends
    // at its last entry (no further step to find that there is none).
    for (Py_ssize_t left = PyDict_GET_SIZE(d); left > 0 && PyDict_Next(d, &pos, &k, &v); --left)
        if (!has_plain_form(k) || !has_plain_form(v)) return false;
    return true;
}

}  // namespace

O local_message(py::handle msg) {
    // The message this thread's send hands over, held by nothing else, is its own local copy.
    if (O moved = xmsgcoreimpl::move_to_local(msg, &plain_dict)) return moved;
    O pl;
    xmsgcoreimpl::UnmadePayload unmade;
    O copy = xmsgcoreimpl::local_copy(msg, pl, unmade);
    if (!copy) return copy;
    char flag = unmade.flag, skip = unmade.skip;
    O cont = std::move(unmade.cont);
    if (!cont) {
        if (pl.is_none()) return copy;
        if (!gwimplad::local_parts(pl, flag, skip, cont)) return O();
    }
    if (!PyDict_CheckExact(cont.ptr()) || !plain_dict(cont.ptr())) return O();
    // Immutable values only: a new dictionary over them is as good as the plain form's restore.
    xmsgcoreimpl::set_unmade_payload(copy, flag, skip, cont);
    return copy;
}

/// The keys of the dictionary `d` whose entries have no plain form (those a pickle's failure came
/// from), each as repr shows it, joined with the shared separator.
O keys_without_plain_form(PyObject* d) {
    py::list keys;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!has_plain_form(k) || !has_plain_form(v)) keys.append(py::repr(k));
    return text(tid::eMisc_Shared_FmtStr_027).attr("join")(keys);
}

/// Reports that the payload dictionary `d` of the message whose header is `hdr` does not pickle,
/// naming the keys whose values the failure came from, with the exception being handled (cleared).
void report_unpicklable(py::handle hdr, PyObject* d) {
    py::error_already_set e;  // (takes the exception over)
    O keys = keys_without_plain_form(d);
    log_err(ec::UE_00111, text(tid::eLogMsg_SvcDispatcher_TID_022).attr("format")(hdr, keys, e.value()));
}

/// The local dump of an exact API message with an exact header and no payload or an exact
/// application payload over a dictionary; a null object for any other message. A dictionary that
/// does not pickle is pickled once: the failure is reported, naming its keys, and answered with a
/// null object and `failed` set (the message is not pickled again; without `failed`, nothing is
/// reported and the caller pickles the message whole).
O local_dump(py::handle msg, bool* failed) {
    // The head is written into this thread's buffer, which keeps its room from one dump to the
    // next; a dump made while another is being made on this thread (a payload's pickling can run
    // application code that sends) writes into a buffer of its own.
    struct Buffer {
        std::string s;
        bool used = false;
    };
    thread_local Buffer t_buffer;
    Buffer& tb = t_buffer;
    std::string own;
    struct Use {
        Buffer* b;
        ~Use() {
            if (!b) return;
            if (b->s.capacity() > 4096) std::string().swap(b->s);  // no large room kept
            b->used = false;
        }
    } use{tb.used ? nullptr : &tb};
    std::string& out = use.b ? tb.s : own;
    tb.used = true;
    out.reserve(128);  // the message's form and a few parameters without growing
    // the mark, and room for the length of the compact form
    static constexpr char kStart[kLocalHead] = {kLocalMark[0], kLocalMark[1], kLocalMark[2], kLocalMark[3]};
    out.assign(kStart, kLocalHead);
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
    if (O dump = plain_dump(out, cont.ptr())) return dump;
    PyObject* args[] = {cont.ptr(), g_pickle_protocol.ptr()};
    PyObject* d = PyObject_Vectorcall(g_pickle_dumps.ptr(), args, 2, nullptr);
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        if (!failed) {
            PyErr_Clear();
            return O();
        }
        *failed = true;
        report_unpicklable(xmsgcoreimpl::header(msg), cont.ptr());
        return O();
    }
    O dd = py::reinterpret_steal<O>(d);
    if (!PyBytes_CheckExact(d)) return O();
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(d));
    if (size >= kSharePickleFrom) {
        out[out.size() - 3] = 'Q';
        std::vector<O> shared{std::move(dd)};
        return dump_of(py::bytes(out.data(), out.size()), shared);
    }
    out[out.size() - 3] = 'P';
    char* rest;
    O b = head_bytes(out, out.size() + size, rest);
    std::memcpy(rest, PyBytes_AS_STRING(d), size);
    return b;
}

/// The message of a local dump, with a payload over a dictionary of its own; None when the
/// dictionary does not unpickle (reported as for a pickled message); a null object for a dump
/// that is no local dump.
O local_restore(py::handle dump, bool take) {
    if (own_deserializer()) {
        // A local copy is the receiver's message (receiver_copy answers null for anything else;
        // a message object is neither of the byte forms below).
        if (O msg = xmsgcoreimpl::receiver_copy(dump, take)) return msg;
    } else if (xmsgcoreimpl::is_local_copy(dump)) {
        // A replaced deserialiser is handed the dump's dictionary as it would be otherwise.
        return local_restore(dump_bytes(dump), false);
    }
    PyObject* head = dump.ptr();
    PyObject* shared = nullptr;
    if (PyTuple_CheckExact(head)) {
        if (PyTuple_GET_SIZE(head) < 2 || !PyBytes_CheckExact(PyTuple_GET_ITEM(head, 0))) return O();
        shared = head;
        head = PyTuple_GET_ITEM(head, 0);
    } else if (!PyBytes_Check(head)) {
        return O();
    }
    const char* p = PyBytes_AS_STRING(head);
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(head));
    if (size < kLocalHead + 1 || std::memcmp(p, kLocalMark, sizeof kLocalMark) != 0) return O();
    std::uint32_t n;
    std::memcpy(&n, p + sizeof kLocalMark, sizeof n);
    if (n > size - kLocalHead - 1) return O();
    const char* form = p + kLocalHead;
    const char* kind = form + n;
    const char* end = p + size;
    O payload = py::none();
    O parts;  // the payload's container: its payload object is made when first asked for
    if (*kind == 'P' || *kind == 'Q' || *kind == 'D') {
        if (end - kind < 3 || !coremessagehdr::is_flag_byte(kind[1]) || !coremessagehdr::is_flag_byte(kind[2]))
            return O();
        O cont;
        if (*kind == 'D') {
            cont = get_plain_dict(kind + 3, end, shared);
            if (!cont) return O();
            if (!own_deserializer()) {
                // A replaced deserialiser is handed the dictionary's pickle, as for a 'P' dump.
                PyObject* args[] = {cont.ptr(), g_pickle_protocol.ptr()};
                cont = deserialize_data(call_host_vector(g_pickle_dumps, args, 2));
            }
        } else if (*kind == 'Q') {
            if (end - kind != 3 || !shared || PyTuple_GET_SIZE(shared) != 2 ||
                !PyBytes_CheckExact(PyTuple_GET_ITEM(shared, 1)))
                return O();
            cont = deserialize_data(PyTuple_GET_ITEM(shared, 1));
        } else {
            O data = py::reinterpret_steal<O>(PyBytes_FromStringAndSize(kind + 3, end - kind - 3));
            if (!data) throw py::error_already_set();
            cont = deserialize_data(data);
        }
        if (cont.is_none()) return py::none();
        if (!PyDict_CheckExact(cont.ptr())) return O();
        parts = std::move(cont);
    } else if (*kind != 'N' || end - kind != 1) {
        return O();
    }
    try {
        if (parts) {
            if (O msg = xmsgcoreimpl::from_compact_parts(form, kind, kind[1], kind[2], parts)) return msg;
            payload = gwimplad::from_local_parts(kind[1], kind[2], parts);
        }
        return xmsgcoreimpl::from_compact(form, kind, payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return O();
    }
}

}  // namespace rv::svcdisp::internal

namespace rv::svcdisp {

using namespace internal;

O dump_bytes(py::handle dump) {
    if (!xmsgcoreimpl::is_local_copy(dump)) return py::reinterpret_borrow<O>(dump);
    O msg = xmsgcoreimpl::receiver_copy(dump, false);
    if (!msg) return py::none();  // not expected: a local copy's header has a copy
    O bytes = local_dump(msg);
    if (!bytes) bytes = pickled_whole(msg);  // not expected: the copy has a local dump
    bt2::clean_up(msg);
    xmsgcoreimpl::give_back(msg);
    return bytes;
}

}  // namespace rv::svcdisp
