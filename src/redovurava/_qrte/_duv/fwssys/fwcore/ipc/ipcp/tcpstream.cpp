// TCP transport of the log reader: the module redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream.
//
// Today's part: the listener's trial of an address and a port (_TCPListenerSocket's
// _CheckListenerParams) and the listener's default accept timeout, which the runtime
// configuration uses when the log reader's TCP sink is configured. The stream, host-socket
// and listener objects themselves come with the log reader's TCP sink.
//
// The trial binds an IPv4 stream socket (address reuse on) to the address and port exactly
// as given, sets the timeout when one is given, and closes the socket again at once: nothing
// listens and nothing stays open. Any IPv4 address in dotted form that this machine can bind
// passes, 0.0.0.0 included, which makes the log reader listen on every interface.
#include "rv/toolkit.hpp"

namespace rv::tcpstream {
namespace {

constexpr long long kMaxPort = 65535;
constexpr double kDefaultListenerTimeout = 0.05;

/// The port rule: an integer from 1 to kMaxPort (a text of digits or a float fails).
bool is_valid_port(py::handle port) {
    if (!PyLong_Check(port.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && v > 0 && v <= kMaxPort;
}

/// Binds a listener socket as the listener does when it is made, and closes it again; the
/// failure of the first step that failed (an ordinary error), or None.
py::object try_listener(py::handle ip, py::handle port, py::handle timeout) {
    py::object sock = py::none();
    py::object failure = py::none();
    try {
        host("ipaddress", "IPv4Address")(ip);  // a host name or an IPv6 address fails here
        py::handle socket_mod = host_module("socket");
        sock = socket_mod.attr("socket")(socket_mod.attr("AF_INET"), socket_mod.attr("SOCK_STREAM"));
        sock.attr("setsockopt")(socket_mod.attr("SOL_SOCKET"), socket_mod.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(py::make_tuple(ip, port));
        if (!timeout.is_none()) sock.attr("settimeout")(timeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            if (!sock.is_none()) sock.attr("close")();
            throw;
        }
        failure = e.value();
    }
    if (!sock.is_none()) sock.attr("close")();
    return failure;
}

py::object check_listener_params(py::object ip_, py::object port_, py::object timeout_) {
    if (!is_valid_port(port_)) {
        py::str msg =
            py::str("Invalid port number {}, expecting positive integer number <= {}.").format(port_, kMaxPort);
        return py::handle(PyExc_ValueError)(msg);
    }
    return try_listener(ip_, port_, timeout_);
}

void bind_listener(py::module_& m) {
    ClassBuilder(m, "_TCPListenerSocket", host("builtins", "object"))
        .slots({})
        .attr("_DEFAULT_LISTENER_TIMEOUT", py::float_(kDefaultListenerTimeout))
        .def_static("_CheckListenerParams", &check_listener_params, py::arg("ip_"), py::arg("port_"),
                    py::arg("timeout_") = py::none())
        .finish();
}

}  // namespace

RV_MODULE(m) { bind_listener(m); }

}  // namespace rv::tcpstream
