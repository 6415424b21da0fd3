// TCP transport of the log reader: the module redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream.
//
// _IpAddress (a named pair of address and port), _TCPStream (one IPv4 stream socket of the
// host's socket module, its own address and, for an accepted connection, its peer),
// _TCPHostSocket (a stream socket bound to an address and port) and _TCPListenerSocket (a host
// socket that accepts one viewer per _Listen).
//
// Sending: a log text is framed with its line ending and sent whole, or the send counts as
// failed. The accepted socket stays blocking without a timeout for its users, but _Send writes
// through the descriptor with per-call non-blocking sends and waits for room with the GIL
// released, at most kSendTimeoutSec for the whole text: a viewer that stops reading costs the
// sender that long once, after which the sink drops it. On the main thread the wait runs in
// slices and lets signal handlers run. SIGPIPE is never raised (MSG_NOSIGNAL).
//
// Listening: a listen error is answered like a failed accept (None), as the log reader takes
// a failed listening attempt for no viewer. The listener's trial of an address and a port
// (_CheckListenerParams) binds a real listener and releases it at once.
//
// No class takes a lock: the log reader uses a stream, a sink and a listener under its own lock.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/tcpstream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::tcpstream {
namespace {

using O = py::object;
using H = py::handle;

constexpr long long kMaxPort = 65535;
constexpr double kDefaultListenerTimeout = 0.05;

Kept g_addr_type, g_stream_type, g_host_type, g_listener_type;

/// An _IpAddress of `ip` and `port`, made as its generated constructor makes it (the tuple's own
/// constructor on the pair) without running that Python code: callers may hold engine locks.
O make_address(H ip, H port) {
    py::tuple pair = py::make_tuple(ip, port);
    py::tuple args = py::make_tuple(pair);
    PyObject* r = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(g_addr_type.get().ptr()), args.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

/// _TCPStream: the socket (None when invalid), its own address and its peer (_IpAddress or None).
struct TCPStream {
    O s = py::none(), hp = py::none(), rp = py::none();
};
struct TCPHostSocket : TCPStream {};
struct TCPListenerSocket : TCPHostSocket {};

TCPStream& part(H self) { return self.cast<TCPStream&>(); }

bool is_exact_stream(H s) { return Py_TYPE(s.ptr()) == reinterpret_cast<PyTypeObject*>(g_stream_type.ptr()); }

/// Whether `o` is a stream socket of the host's socket module.
bool is_socket(H o) {
    const int r = PyObject_IsInstance(o.ptr(), host("socket", "socket").ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0 && compare(o.attr(NM("type")), host("socket", "SOCK_STREAM"), Py_EQ);
}

bool valid(const TCPStream& t) { return !t.s.is_none(); }
bool connected(const TCPStream& t) { return valid(t) && !t.rp.is_none(); }

/// The socket's timeout setting (None, 0 or positive seconds); None for an invalid stream.
O timeout_of(const TCPStream& t) { return valid(t) ? O(t.s.attr(NM("gettimeout"))()) : O(py::none()); }

O address_of(H pair) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(pair);
    if (!PyTuple_Check(pair.ptr()) || py::len(seq) != 2)
        raise(py::handle(PyExc_ValueError), py::str("not an address and port pair: {!r}").format(pair));
    return make_address(seq[0], seq[1]);
}

void construct(H self, H pySock_, H rpeer_) {
    TCPStream& t = part(self);
    t.s = t.hp = t.rp = py::none();
    if (!is_socket(pySock_)) return;
    O local = address_of(pySock_.attr(NM("getsockname"))());  // its failure reaches the creator
    t.s = py::reinterpret_borrow<O>(pySock_);
    t.hp = std::move(local);
    t.rp = py::reinterpret_borrow<O>(rpeer_);
}

/// The text framed with its line ending: appended unless the text ends with it; with CR LF a
/// lone final LF or CR is replaced by the pair.
O frame(H msg, H terminator) {
    if (!PyUnicode_Check(terminator.ptr()) || PyUnicode_GetLength(terminator.ptr()) == 0)
        return py::reinterpret_borrow<O>(msg);
    py::str m = py::reinterpret_borrow<py::str>(msg), term = py::reinterpret_borrow<py::str>(terminator);
    if (truth(m.attr(NM("endswith"))(term))) return std::move(m);
    static const Kept kCRLF{py::str("\r\n")};
    const Py_ssize_t n = PyUnicode_GetLength(m.ptr());
    if (n > 0 && compare(term, kCRLF.get(), Py_EQ)) {
        const Py_UCS4 last = PyUnicode_ReadChar(m.ptr(), n - 1);
        if (last == '\n' || last == '\r') m = m[py::slice(0, n - 1, 1)];
    }
    return m + term;
}

}  // namespace
py::bytes framed_bytes(py::handle msg, py::handle terminator);
namespace {

/// Sends to descriptor `fd` what it takes at once of `data` beyond `done` (advanced): false when
/// the socket failed, true when all went or no room is left now.
bool send_ready(int fd, const char* data, long long size, long long& done) {
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, static_cast<size_t>(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

/// Writes all of `data` to descriptor `fd`: true when every byte went before the deadline.
bool send_all(int fd, const char* data, Py_ssize_t size) {
    const Deadline deadline = Deadline::in(kSendTimeoutSec);
    const bool signals = sync_detail::handles_signals();
    long long done = 0;
    while (true) {
        if (!send_ready(fd, data, size, done)) return false;
        if (done >= size) break;
        // No room: wait until the peer takes bytes, the deadline passes or a signal is due.
        const double left = deadline.remaining();
        if (left <= 0) return false;
        int ms = static_cast<int>(left * 1000) + 1;
        if (signals) ms = std::min<int>(ms, static_cast<int>(sync_detail::kSignalSlice.count()));
        struct pollfd p {
            fd, POLLOUT, 0
        };
        int r;
        {
            NoGil nogil;
            r = ::poll(&p, 1, ms);
        }
        if (r < 0 && errno != EINTR) return false;
        if (signals) sync_detail::check_signals();
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) return false;
    }
    return true;
}

/// The descriptor of a connected stream, or -1.
int fd_of(TCPStream& t) {
    if (!connected(t)) return -1;
    try {
        return t.s.attr(NM("fileno"))().cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

bool do_send(TCPStream& t, H msg_, H terminator_) {
    if (!PyUnicode_Check(msg_.ptr()) || !connected(t)) return false;
    O sock = t.s;  // kept for the send: a clean-up meanwhile drops nothing in use
    Py_ssize_t size = 0;
    const char* data = nullptr;
    O bytes = framed_bytes(msg_, terminator_);
    size = PyBytes_GET_SIZE(bytes.ptr());
    data = PyBytes_AS_STRING(bytes.ptr());
    if (size == 0) return false;
    int fd = -1;
    try {
        fd = sock.attr(NM("fileno"))().cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (fd < 0) return false;  // closed
    return send_all(fd, data, size);
}

void do_close(TCPStream& t, bool shutdown) {
    if (!connected(t)) return;
    O sock = t.s;
    if (shutdown) {
        try {
            sock.attr(NM("shutdown"))(host("socket", "SHUT_RDWR"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    sock.attr(NM("close"))();
}

void do_clean_up(TCPStream& t) {
    if (!valid(t)) return;
    do_close(t, true);
    O s = std::move(t.s), hp = std::move(t.hp), rp = std::move(t.rp);
    t.s = t.hp = t.rp = py::none();
    s.attr(NM("close"))();  // the stream owned it: released means closed (a closed one is left as it is)
}

O kind_is(H self, H type) {
    const int r = PyObject_IsInstance(self.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return py::bool_(r != 0);
}

O field_of(H addr, int i) { return addr.is_none() ? O(py::none()) : O(py::reinterpret_borrow<py::tuple>(addr)[i]); }

void bind_address(py::module_& m) {
    O cls = host("collections", "namedtuple")("_IpAddress", py::make_tuple("ip", "port"),
                                              py::arg("module") = m.attr("__name__"));
    cls.attr("__qualname__") = "_IpAddress";
    cls.attr("__doc__") = "An IPv4 address in dotted form and a port number.";
    m.attr("_IpAddress") = cls;
    g_addr_type.set(cls);
}

void bind_stream(py::module_& m) {
    py::class_<TCPStream> cls(m, "_TCPStream", neutral_state<TCPStream>());
    cls.attr("__doc__") = "The connected stream of one log viewer (or the socket of a host socket).";
    O common = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("_CommonDefines");
    cls.attr(mangle("_TCPStream", "__NOLE").c_str()) = common.attr("_STR_EMPTY");
    cls.attr(mangle("_TCPStream", "__CRLF").c_str()) = common.attr("_CHAR_SIGN_CR") + common.attr("_CHAR_SIGN_LF");
    def_init(cls, &construct, py::arg("pySock_"), py::arg("rpeer_") = py::none());
    cls.def_property_readonly("_isValid", [](const TCPStream& t) { return valid(t); })
        .def_property_readonly("_isConnected", [](const TCPStream& t) { return connected(t); })
        .def_property_readonly("_isHostSocket", [](H self) { return kind_is(self, g_host_type.get()); })
        .def_property_readonly("_isListenerSocket", [](H self) { return kind_is(self, g_listener_type.get()); })
        .def_property_readonly("_isBlocking",
                               [](const TCPStream& t) {
                                   if (!valid(t)) return false;
                                   O to = timeout_of(t);
                                   return to.is_none() || compare(to, py::int_(0), Py_GT);
                               })
        .def_property_readonly("_isNonBlocking",
                               [](const TCPStream& t) {
                                   if (!valid(t)) return false;
                                   O to = timeout_of(t);
                                   return !to.is_none() && compare(to, py::int_(0), Py_EQ);
                               })
        .def_property_readonly("_isInfiniteBlocking",
                               [](const TCPStream& t) { return valid(t) && timeout_of(t).is_none(); })
        .def_property_readonly("_isTimeoutBlocking",
                               [](const TCPStream& t) {
                                   if (!valid(t)) return false;
                                   O to = timeout_of(t);
                                   return !to.is_none() && compare(to, py::int_(0), Py_GT);
                               })
        .def_property_readonly("_timeout", [](const TCPStream& t) { return timeout_of(t); })
        .def_property_readonly("_ip", [](const TCPStream& t) { return field_of(t.hp, 0); })
        .def_property_readonly("_port", [](const TCPStream& t) { return field_of(t.hp, 1); })
        .def_property_readonly("_peerIP", [](const TCPStream& t) { return field_of(t.rp, 0); })
        .def_property_readonly("_peerPort", [](const TCPStream& t) { return field_of(t.rp, 1); })
        .def_property_readonly("_socket", [](const TCPStream& t) { return t.s; });
    cls.def(
        "_Send", [](TCPStream& t, H msg_, H terminator_) { return do_send(t, msg_, terminator_); }, py::arg("msg_"),
        py::arg("terminator_") = py::none());
    cls.def(
        "_Close", [](TCPStream& t, H bShutdown_) { do_close(t, truth(bShutdown_)); }, py::arg("bShutdown_") = true);
    cls.def("_CleanUp", [](TCPStream& t) { do_clean_up(t); });
    cls.def("_ToString", [](H) { return py::str(""); });
    cls.def("__str__", [](H self) -> O { return self.attr(NM("_ToString"))(); });
    g_stream_type.set(cls);
}

/// A host socket's construction: IPv4 check, socket, address reuse, bind, timeout; a failure
/// closes the socket and lands in `xenvl_` when that is a list.
void construct_host(H self, H ip_, H port_, H timeout_, H xenvl_) {
    O sock = py::none();
    try {
        host("ipaddress", "IPv4Address")(ip_);  // a host name or an IPv6 address fails here
        py::handle sm = host_module("socket");
        sock = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
        sock.attr("setsockopt")(sm.attr("SOL_SOCKET"), sm.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(py::make_tuple(ip_, port_));
        if (!timeout_.is_none()) sock.attr("settimeout")(timeout_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            if (!sock.is_none()) sock.attr("close")();
            throw;
        }
        O failure = e.value();
        if (!sock.is_none()) sock.attr("close")();
        sock = py::none();
        if (PyList_Check(xenvl_.ptr())) py::reinterpret_borrow<py::list>(xenvl_).append(failure);
    }
    construct(self, sock, py::none());
}

/// _Listen: one accept within the socket's timeout; a connected _TCPStream of the peer or None.
O listen(TCPStream& t, H backlog_) {
    if (!valid(t)) return py::none();
    O sock = t.s;
    O conn = py::none(), peer = py::none();
    try {
        sock.attr("listen")(backlog_);
        py::tuple acc = sock.attr("accept")();
        conn = acc[0];
        conn.attr("settimeout")(py::none());  // the stream blocks without a timeout of its own
        py::tuple addr = acc[1];
        peer = make_address(addr[0], addr[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!conn.is_none()) conn.attr("close")();
        return py::none();
    }
    return g_stream_type.get()(conn, peer);
}

bool is_valid_port(H port) {
    if (!PyLong_Check(port.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && v > 0 && v <= kMaxPort;
}

O check_listener_params(H ip_, H port_, H timeout_) {
    if (!is_valid_port(port_)) {
        py::str msg = py::str("Invalid port number ") + py::str(port_) +
                      py::str(", expecting positive integer number <= {}.").format(kMaxPort);
        return py::handle(PyExc_ValueError)(msg);
    }
    py::list errors;
    O l = g_listener_type.get()(ip_, port_, timeout_, errors);
    TCPStream& t = part(l);
    if (valid(t)) l.attr(NM("_CleanUp"))();
    return py::len(errors) ? O(errors[0]) : O(py::none());
}

void bind_host_sockets(py::module_& m) {
    const O N = py::none();
    py::class_<TCPHostSocket, TCPStream> hcls(m, "_TCPHostSocket", neutral_state<TCPHostSocket>());
    hcls.attr("__doc__") = "A stream socket bound to an IPv4 address and port.";
    def_init(hcls, &construct_host, py::arg("ip_"), py::arg("port_"), py::arg("timeout_") = N, py::arg("xenvl_") = N);
    hcls.def_property_readonly("_hostSocket", [](const TCPHostSocket& t) { return t.s; });
    hcls.def("_CleanUp", [](TCPHostSocket& t) { do_clean_up(t); });
    g_host_type.set(hcls);

    py::class_<TCPListenerSocket, TCPHostSocket> lcls(m, "_TCPListenerSocket", neutral_state<TCPListenerSocket>());
    lcls.attr("__doc__") = "A host socket that accepts one log viewer per _Listen.";
    lcls.attr("_DEFAULT_LISTENER_TIMEOUT") = py::float_(kDefaultListenerTimeout);
    def_init(
        lcls,
        [](H self, H ip_, H port_, H timeout_, H xenvl_) {
            g_host_type.get().attr("__init__")(self, py::arg("ip_") = ip_, py::arg("port_") = port_,
                                               py::arg("timeout_") = timeout_, py::arg("xenvl_") = xenvl_);
        },
        py::arg("ip_"), py::arg("port_"), py::arg("timeout_") = N, py::arg("xenvl_") = N);
    lcls.def_static("_CheckListenerParams", &check_listener_params, py::arg("ip_"), py::arg("port_"),
                    py::arg("timeout_") = N);
    lcls.def(
        "_Listen", [](TCPListenerSocket& t, H backlog_) { return listen(t, backlog_); }, py::arg("backlog_") = 1);
    lcls.def("_CleanUp", [](TCPListenerSocket& t) { do_clean_up(t); });
    g_listener_type.set(lcls);
}

}  // namespace

py::handle stream_type() { return loaded(g_stream_type, "tcpstream"); }
py::handle listener_type() { return loaded(g_listener_type, "tcpstream"); }

bool is_connected(py::handle s) {
    assert_gil_held();
    if (is_exact_stream(s)) return connected(*pyinternals::simple_part<TCPStream>(s.ptr()));
    return is(s, NM("_isConnected"));
}

bool send(py::handle s, py::handle msg, py::handle terminator) {
    assert_gil_held();
    if (is_exact_stream(s)) return do_send(*pyinternals::simple_part<TCPStream>(s.ptr()), msg, terminator);
    return truth(s.attr(NM("_Send"))(msg, terminator));
}

py::bytes framed_bytes(py::handle msg, py::handle terminator) {
    O text = frame(msg, terminator);
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

long long send_nowait(py::handle s, const char* data, long long size) {
    if (!is_exact_stream(s)) return -2;
    TCPStream& t = *pyinternals::simple_part<TCPStream>(s.ptr());
    const int fd = fd_of(t);
    if (fd < 0) return -1;
    long long done = 0;
    return send_ready(fd, data, size, done) ? done : -1;
}

int stream_fd(py::handle s) {
    if (!is_exact_stream(s)) return -1;
    return fd_of(*pyinternals::simple_part<TCPStream>(s.ptr()));
}

bool wait_writable(py::handle s, double seconds) {
    if (!is_exact_stream(s)) return false;
    const int fd = fd_of(*pyinternals::simple_part<TCPStream>(s.ptr()));
    if (fd < 0) return false;
    struct pollfd p {
        fd, POLLOUT, 0
    };
    int r;
    {
        NoGil nogil;
        r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    }
    return r > 0 && (p.revents & POLLOUT);
}

void close(py::handle s) {
    assert_gil_held();
    if (is_exact_stream(s)) return do_close(*pyinternals::simple_part<TCPStream>(s.ptr()), true);
    s.attr(NM("_Close"))();
}

void clean_up(py::handle s) {
    assert_gil_held();
    if (is_exact_stream(s)) return do_clean_up(*pyinternals::simple_part<TCPStream>(s.ptr()));
    s.attr(NM("_CleanUp"))();
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    bind_address(m);
    bind_stream(m);
    bind_host_sockets(m);
}

}  // namespace rv::tcpstream
