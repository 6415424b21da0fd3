// TCP transport of the log reader: the connected stream of one log viewer, and the host and
// listener sockets that accept it. What the log sinks call of a stream.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::tcpstream {

/// The classes _TCPStream and _TCPListenerSocket (valid once tcpstream is imported).
RV_EXPORT py::handle stream_type();
RV_EXPORT py::handle listener_type();

/// _isConnected, _Send(msg, terminator), _Close() and _CleanUp() of stream `s`: in C++ for an
/// exact _TCPStream, by name for any other object. GIL held; a send waits for room with the
/// GIL released, at most kSendTimeoutSec in all.
RV_EXPORT bool is_connected(py::handle s);
RV_EXPORT bool send(py::handle s, py::handle msg, py::handle terminator);
RV_EXPORT void close(py::handle s);
RV_EXPORT void clean_up(py::handle s);

/// A log text framed with its line ending as UTF-8 bytes, characters that UTF-8 cannot carry
/// (lone surrogates) escaped with backslashes.
RV_EXPORT py::bytes framed_bytes(py::handle msg, py::handle terminator);
/// Sends what the peer takes now of `data`, without waiting: the number of bytes sent, -1 when
/// the stream is closed or the peer is gone, -2 for a stream that is not an exact _TCPStream.
RV_EXPORT long long send_nowait(py::handle s, const char* data, long long size);
/// Waits (GIL released) at most `seconds` until the stream can take bytes; false otherwise.
RV_EXPORT bool wait_writable(py::handle s, double seconds);

/// The descriptor of an exact, connected stream; -1 for any other object or a closed stream.
RV_EXPORT int stream_fd(py::handle s);

/// The longest time one _Send waits for the peer to take its bytes (seconds).
constexpr double kSendTimeoutSec = 2.0;

}  // namespace rv::tcpstream
