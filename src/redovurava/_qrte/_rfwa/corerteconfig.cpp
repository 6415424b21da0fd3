// Runtime configuration: the module redovurava._qrte._rfwa.corerteconfig.
//
// One instance per process, registered in the class attribute `__sgltn` by the first
// construction (the check and the registration happen with the GIL held and nothing in
// between, so concurrent first uses all get the one registered instance). The frozen flag is
// atomic and is set under the instance's lock: a freeze never lands in the middle of a
// configuration request, and a request tests the flag again once it holds the lock, so no
// request changes a configuration that was frozen meanwhile. The policy and sink requests
// hold the (re-entrant) lock for their whole work; the sink request takes it again when it is
// called on its own. The policy mask is atomic so that the subsystem share reads it from C++
// without the lock.
#include "redovurava/_qrte/_rfwa/corerteconfig.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"

namespace rv::corerteconfig {

namespace {

using basetypes2::AbsSlotsObject;
using ull = unsigned long long;

Kept g_type, g_policy_id, g_line_ending, g_flag_type, g_listener, g_sink_type, g_override, g_module;
Lazy g_file_handler_type;  // _RDFileHandler: made on its first use (its base is logging's FileHandler)
py::handle file_handler_type();

struct Names {
    Kept sgltn = Kept::interned("_CoreRteConfig__sgltn"), value = Kept::interned("value"),
         check = Kept::interned("_CheckListenerParams"), timeout = Kept::interned("_DEFAULT_LISTENER_TIMEOUT"),
         name = Kept::interned("__name__"), msg = Kept::interned("msg"), to_string = Kept::interned("ToString");
};
const Names& names() {
    static const Names n;
    return n;
}

constexpr ull bit(Policy p) { return 1ull << p; }

bool is_inst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_policy_id(py::handle o) { return is_inst(o, g_policy_id.get()); }

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

/// A refusal's message: the text of `id` formatted with `args`; when the text database gives
/// no text, the error code's name, so that the refusal still leaves a message.
template <class... Args>
py::object message(tid::Id id, ec::Code code, Args&&... args) {
    py::object t = text(id);
    if (t.is_none()) return py::str(coreerrorcodes::code(code).attr("name"));
    if constexpr (sizeof...(Args) == 0)
        return t;
    else
        return t.attr("format")(std::forward<Args>(args)...);
}

py::str text_form(py::handle o) { return py::str(o); }
py::object type_name(py::handle o) { return py::type::of(o).attr(names().name.get()); }

// ---------------------------------------------------------------------------------------
// Registration, lock, queries.

py::object registered() {
    PyObject* r = hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(g_type.ptr()), names().sgltn.ptr());
    return r ? py::reinterpret_borrow<py::object>(r) : py::object(py::none());
}
void set_registered(py::handle v) {
    if (PyObject_SetAttr(g_type.ptr(), names().sgltn.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

/// The reports of the calling thread's requests made while it holds the configuration's lock:
/// logged once its outermost hold has given the lock back (logging takes the log manager's and
/// the log reader's locks, which stand before the configuration's).
struct Deferred {
    int holds = 0;
    std::vector<std::function<void()>> reports;
};
thread_local Deferred t_deferred;

/// Holds the instance's lock for a scope; the outermost hold logs the reports deferred under it
/// after giving the lock back.
class Hold {
public:
    explicit Hold(const CoreRteConfig& c) : hold_(std::in_place, c.lock) { ++t_deferred.holds; }
    ~Hold() {
        hold_.reset();
        if (--t_deferred.holds > 0 || t_deferred.reports.empty()) return;
        std::vector<std::function<void()>> reports = std::move(t_deferred.reports);
        t_deferred.reports.clear();
        for (auto& r : reports) run_reporting_unraisable(__func__, r);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::optional<pylocks::RLockHold> hold_;
};

/// Logs `report` now, or once the calling thread gives the configuration's lock back.
void report_when_free(std::function<void()> report) {
    if (t_deferred.holds > 0)
        t_deferred.reports.push_back(std::move(report));
    else
        report();
}
void report_error(py::object code, py::object msg) {
    report_when_free([code = std::move(code), msg = std::move(msg)] { logfront::xlog_error_ec(code, msg); });
}
void report_warning(py::object msg) {
    report_when_free([msg = std::move(msg)] { logfront::xlog_warning(msg); });
}

bool is_alive(const CoreRteConfig& c) { return c.alive.load(std::memory_order_acquire); }

bool is_valid(const CoreRteConfig& c) {
    if (!is_alive(c)) return false;
    Hold h(c);
    return c.msg.is_none();
}

bool is_frozen(const CoreRteConfig& c) {
    if (!is_alive(c)) return false;
    Hold h(c);
    return c.msg.is_none() && c.frozen.load();
}

/// The policy test of a flag value (the bits of `flag`, any of them set in the mask).
bool test_bits(const CoreRteConfig& c, ull flag) {
    if (!is_alive(c)) return false;
    Hold h(c);
    return (c.mask.load() & flag) != 0;
}

/// __IsRtePolicySet: an _EFwRtePolicyID value or an ERtePolicyID member; false for others.
bool is_rte_policy_set(const CoreRteConfig& c, py::handle id) {
    if (!is_alive(c)) return false;
    Hold h(c);
    ull flag;
    if (is_inst(id, g_flag_type.get())) {
        flag = static_cast<ull>(int_value(id));
    } else if (is_policy_id(id)) {
        long long v = int_value(id);
        if (v < 0 || v > 63) return false;
        flag = 1ull << v;
    } else {
        return false;
    }
    return (c.mask.load() & flag) != 0;
}

bool auto_stop_enabled(const CoreRteConfig& c) {
    return test_bits(c, bit(kEnableAutoStop)) || test_bits(c, kAutoStopByDefault);
}
bool active_service_required(const CoreRteConfig& c) {
    return test_bits(c, bit(kEnableLogRDFileSink)) || test_bits(c, bit(kEnableLogRDTcpSink));
}

/// A refused request changed nothing, so the freeze drops its message: the configuration in
/// force is what the framework starts with.
void freeze(CoreRteConfig& c) {
    if (!is_alive(c)) return;
    Hold h(c);
    c.msg = py::none();
    c.frozen.store(true);
}

// ---------------------------------------------------------------------------------------
// Requests.

/// A refusal: the message is stored in the instance, then logged as an API-level error.
void refuse(CoreRteConfig& c, ec::Code code, py::object msg) {
    c.msg = msg;
    report_error(py::reinterpret_borrow<py::object>(coreerrorcodes::code(code)), msg);
}

/// The text that the TCP sink appends for a line-ending member.
py::object line_ending_text(py::handle le) {
    py::handle cls = g_line_ending.get();
    if (compare(le, cls.attr("NOLE"), Py_EQ)) return py::str("");
    if (compare(le, cls.attr("LF"), Py_EQ)) return py::str("\n");
    if (compare(le, cls.attr("CR"), Py_EQ)) return py::str("\r");
    return py::str("\r\n");
}

/// A file sink set up by a policy request that has not ended yet: its file is opened for
/// appending, so that a refused request leaves the file as it was.
struct PendingFile {
    py::object logger = py::none(), handler = py::none(), path = py::none();
    bool created = false;   // the request made the file
    bool truncate = false;  // mode "w": emptied when the request passes
};

bool path_exists(py::handle fp) { return truth(host("os", "path").attr("exists")(fp)); }

/// Removes a file that a refused set-up made; a failure to remove it is ignored.
void remove_made_file(py::handle fp) {
    try {
        host("os", "remove")(fp);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void report_when_free(std::function<void()> report);

/// Empties the sink file opened for appending, as mode "w" does at opening: only a regular file
/// (a device or a pipe is not truncated). The stream writes at the file's end (it is open for
/// appending); it is put back to the start once the configuration's lock is given back, which
/// resets its encoder as a new file's (a byte order mark): that reset is the encoding's Python code.
void truncate_sink_file(py::handle fh) {
    if (truth(host("os", "path").attr("isfile")(fh.attr("baseFilename")))) {
        py::object stream = fh.attr("stream");
        stream.attr("truncate")(0);  // its pending text written first
        report_when_free([stream] {
            if (truth(stream.attr("closed"))) return;  // a refused request closed it meanwhile
            stream.attr("seek")(0);
        });
    }
    fh.attr("mode") = py::str("w");
}

/// Undoes a file sink set up by a refused request: detaches and closes its handler, and removes
/// the file when the request made it.
void drop_pending_file(PendingFile& pf) {
    if (pf.handler.is_none()) return;
    try {
        pf.logger.attr("removeHandler")(pf.handler);
        pf.handler.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (pf.created) remove_made_file(pf.path);
    pf = PendingFile{};
}

void configure_file_sink(CoreRteConfig& c, py::handle path, py::handle encoding, py::handle append, PendingFile* pf) {
    py::str fm(truth(append) ? "a" : "w");
    py::object fp = basekit::get_log_file_path(path);  // its failures reach the caller
    const bool existed = path_exists(fp);
    py::object fh = py::none(), logger = py::none();
    try {
        py::object info = py::reinterpret_borrow<py::object>(host("logging", "INFO"));
        logger = host("logging", "getLogger")(text(tid::eLogMsg_CoreRteConfig_TID_012));
        logger.attr("setLevel")(info);
        py::object fmt = host("logging", "Formatter")(text(tid::eLogMsg_CoreRteConfig_TID_013));
        py::dict kw;
        kw["mode_"] = py::str("a");  // emptied below or when the request passes, never by a refusal
        kw["encoding_"] = encoding;
        fh = file_handler_type()(fp, **kw);
        fh.attr("setLevel")(info);
        fh.attr("setFormatter")(fmt);
        logger.attr("addHandler")(fh);
        if (pf) {
            *pf = PendingFile{logger, fh, fp, !existed, fm.equal(py::str("w"))};
        } else if (fm.equal(py::str("w"))) {
            truncate_sink_file(fh);
        }
        py::dict rec;
        rec["filePath_"] = fp;
        rec["fileMode_"] = fm;
        rec["pyLogger_"] = logger;
        c.fc = g_sink_type.get()(true, **rec);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object x = e.value();
        if (pf && !pf->handler.is_none()) {
            drop_pending_file(*pf);
        } else {
            if (!fh.is_none()) {
                logger.attr("removeHandler")(fh);
                fh.attr("close")();
            }
            if (!existed && path_exists(fp)) remove_made_file(fp);
        }
        refuse(c, ec::UE_00264, message(tid::eLogMsg_CoreRteConfig_TID_014, ec::UE_00264, type_name(x), text_form(x)));
    }
}

void configure_tcp_sink(CoreRteConfig& c, py::handle ip, py::handle port, py::handle le) {
    if (!is_inst(le, g_line_ending.get())) {
        refuse(
            c, ec::UE_00266,
            message(tid::eLogMsg_CoreRteConfig_TID_016, ec::UE_00266, text_form(le), text_form(ip), text_form(port)));
        return;
    }
    py::handle listener = g_listener.get();
    py::dict kw;
    kw["ip_"] = ip;
    kw["port_"] = port;
    kw["timeout_"] = listener.attr(names().timeout.get());
    py::object x = listener.attr(names().check.get())(**kw);
    if (!x.is_none()) {
        refuse(c, ec::UE_00265,
               message(tid::eLogMsg_CoreRteConfig_TID_015, ec::UE_00265, type_name(x), text_form(ip), text_form(port),
                       text_form(x)));
        return;
    }
    py::dict rec;
    rec["ip_"] = ip;
    rec["port_"] = port;
    rec["lineEnding_"] = line_ending_text(le);
    c.tc = g_sink_type.get()(false, **rec);
}

/// Whether request `policy` (one id or a list of them) names the sink `sink_id`.
bool names_sink(py::handle policy, long long sink_id) {
    auto names = [&](py::handle pp) { return is_policy_id(pp) && int_value(pp) == sink_id; };
    if (!PyList_Check(policy.ptr())) return names(policy);
    py::list l = py::reinterpret_borrow<py::list>(policy);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i)
        if (names(PyList_GET_ITEM(l.ptr(), i))) return true;
    return false;
}

/// The modules a sink request imports, imported before the configuration's lock is taken (an
/// import consults the site's import hooks): the file sink's logging, its handler class and its
/// encoding's codec (an unknown name is looked up once: the codec registry keeps the miss), the
/// TCP sink's address check and socket.
void import_for_sinks(py::handle policy, py::handle encoding) {
    if (names_sink(policy, kEnableLogRDFileSink)) {
        host_module("logging");
        file_handler_type();  // made once: its emit is decorated with the host's typing.override
        if (PyUnicode_CheckExact(encoding.ptr())) {
            try {
                host("codecs", "lookup")(encoding);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // refused, as the request will be, under the lock
            }
        }
    }
    if (names_sink(policy, kEnableLogRDTcpSink)) {
        host_module("ipaddress");
        host_module("socket");  // the listener's check opens one
    }
}

/// _ConfigureRDSink: configures the file sink or the TCP sink of the log reader.
py::object configure_sink(py::object policy, py::object path, py::object encoding, py::object append, py::object ip,
                          py::object port, py::object line_ending, PendingFile* pf = nullptr) {
    py::object res = instance();
    CoreRteConfig& c = part(res);
    if (is_frozen(c)) return res;
    if (!pf) import_for_sinks(policy, encoding);  // a policy request's own did so before its hold
    Hold hold(c);
    if (is_frozen(c)) return res;  // frozen meanwhile on another thread
    const long long file_id = kEnableLogRDFileSink, tcp_id = kEnableLogRDTcpSink;
    const bool is_id = is_policy_id(policy);
    const long long v = is_id ? int_value(policy) : -1;
    py::object code = py::none();
    if (v != file_id && v != tcp_id) {
        code = py::reinterpret_borrow<py::object>(coreerrorcodes::code(ec::UE_00261));
        c.msg = message(tid::eLogMsg_CoreRteConfig_TID_005, ec::UE_00261, text_form(policy));
    } else if (v == file_id && !c.fc.is_none()) {
        code = py::reinterpret_borrow<py::object>(coreerrorcodes::code(ec::UE_00262));
        c.msg = message(tid::eLogMsg_CoreRteConfig_TID_010, ec::UE_00262);
    } else if (v == tcp_id && !c.tc.is_none()) {
        code = py::reinterpret_borrow<py::object>(coreerrorcodes::code(ec::UE_00263));
        c.msg = message(tid::eLogMsg_CoreRteConfig_TID_011, ec::UE_00263);
    }
    if (!c.msg.is_none()) {
        // A message set here, or left by an earlier refused request (then without a code).
        report_error(code, c.msg);
        return res;
    }
    if (v == file_id)
        configure_file_sink(c, path, encoding, append, pf);
    else
        configure_tcp_sink(c, ip, port, line_ending);
    return res;
}

/// The modes of a request's mask `bm`: no multiprocessing implies no exception tracking of
/// children; a stop or terminal mode not asked for (`as`, `fas`, `tm`: -1 unset, 0, 1) is the
/// mask's; any of them set drops the default auto-stop. False, the refusal recorded, when the
/// modes conflict.
bool settle_modes(CoreRteConfig& c, ull& bm, int as, int fas, int tm) {
    const ull xmp = bit(kDisableSubSystemMultiProcessing), xcp = bit(kDisableExceptionTrackingOfChildProcesses);
    if ((bm & xmp) && !(bm & xcp)) bm |= xcp;  // no multiprocessing: no exception tracking of children
    if (as < 0) as = (bm & bit(kEnableAutoStop)) != 0;
    if (fas < 0) fas = (bm & bit(kEnableForcedAutoStop)) != 0;
    if (tm < 0) tm = (bm & bit(kEnableTerminalMode)) != 0;
    if (!(as || fas || tm)) return true;
    if (as && fas) {
        refuse(c, ec::UE_00214, message(tid::eLogMsg_CoreRteConfig_TID_007, ec::UE_00214));
        return false;
    }
    if (tm && (as || fas)) {
        refuse(c, ec::UE_00211, message(tid::eLogMsg_CoreRteConfig_TID_004, ec::UE_00211));
        return false;
    }
    bm &= ~kAutoStopByDefault;
    return true;
}

/// Truncates the sink file that the request set up for truncation; false, the refusal
/// recorded, when the host refuses it.
bool truncate_requested_file(CoreRteConfig& c, const PendingFile& pf) {
    if (!pf.truncate) return true;
    try {
        truncate_sink_file(pf.handler);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object x = e.value();
        refuse(c, ec::UE_00264, message(tid::eLogMsg_CoreRteConfig_TID_014, ec::UE_00264, type_name(x), text_form(x)));
        return false;
    }
    return true;
}

/// Whether the calling thread's last policy request that names a policy was ignored by the
/// frozen configuration, until take_ignored_request reads it.
thread_local bool t_ignored = false;

/// _ConfigureRtePolicy: adds the requested policies to the mask, or refuses the request. A
/// request is judged on its own (the message of an earlier refusal does not end it), and a
/// refused request leaves the mask, the sink records and the sink file as they were.
py::object configure_policy(py::object policy, py::object path, py::object encoding, py::object append, py::object ip,
                            py::object port, py::object line_ending) {
    py::object res = instance();
    t_ignored = false;
    auto warn_when_named = [&] {
        if (is_policy_id(policy) || (PyList_Check(policy.ptr()) && PyList_GET_SIZE(policy.ptr()) > 0)) {
            t_ignored = true;
            report_warning(text(tid::eLogMsg_CoreRteConfig_TID_001));
        }
    };
    CoreRteConfig* c = &part(res);
    if (is_frozen(*c)) {
        warn_when_named();
        return res;
    }
    import_for_sinks(policy, encoding);
    Hold hold(*c);
    if (is_frozen(*c)) {  // frozen meanwhile on another thread
        warn_when_named();
        return res;
    }
    ull bm = c->mask.load();
    int as = -1, fas = -1, tm = -1;  // unset, false, true
    const py::object fc0 = c->fc, tc0 = c->tc;
    PendingFile pf;
    // Puts back the sink records of before the request and undoes the file sink it set up.
    auto roll_back = [&] {
        drop_pending_file(pf);
        c->fc = fc0;
        c->tc = tc0;
    };

    py::list request;
    if (PyList_Check(policy.ptr()))
        request = py::reinterpret_borrow<py::list>(policy);
    else if (!policy.is_none())
        request.append(policy);

    c->msg = py::none();
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(request.ptr()); ++i) {
            py::object pp = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(request.ptr(), i));
            if (!is_policy_id(pp)) {
                refuse(*c, ec::UE_00212, message(tid::eLogMsg_CoreRteConfig_TID_005, ec::UE_00212, text_form(pp)));
                roll_back();
                return res;
            }
            const long long v = int_value(pp);
            switch (v) {
                case kEnableAutoStop:
                    as = 1;
                    break;
                case kEnableForcedAutoStop:
                    fas = 1;
                    break;
                case kEnableTerminalMode:
                    tm = 1;
                    break;
                case kDisableSubSystemMessaging:
                case kDisableSubSystemMultiProcessing:
                case kDisableExceptionTrackingOfChildProcesses:
                case kDisableLogRDConsoleSink:
                    break;
                case kEnableLogRDFileSink:
                case kEnableLogRDTcpSink:
                    res = configure_sink(pp, path, encoding, append, ip, port, line_ending, &pf);
                    c = &part(res);
                    break;
                default:
                    refuse(*c, ec::UE_00213, message(tid::eLogMsg_CoreRteConfig_TID_006, ec::UE_00213, text_form(pp)));
            }
            if (!c->msg.is_none()) {
                roll_back();
                return res;
            }
            bm |= 1ull << v;
        }
        if (!settle_modes(*c, bm, as, fas, tm) || !truncate_requested_file(*c, pf)) {
            roll_back();
            return res;
        }
    } catch (...) {
        roll_back();
        throw;
    }
    c->msg = py::none();
    c->mask.store(bm);
    return res;
}

// ---------------------------------------------------------------------------------------
// Text form and clean-up.

py::object to_string(py::handle self) {
    CoreRteConfig& c = part(self);
    if (!is_alive(c)) return py::none();
    Hold h(c);
    auto word = [](bool b) { return py::str(py::bool_(b)); };
    py::object as = word(auto_stop_enabled(c));
    if (test_bits(c, kAutoStopByDefault)) as = as + py::str(" ") + text(tid::eCoreRteConfig_ToString_07);
    py::object fmt = text(tid::eCoreRteConfig_ToString_11);
    py::object res = text(tid::eCoreRteConfig_ToString_01);
    const std::pair<tid::Id, py::object> rows[] = {
        {tid::eCoreRteConfig_ToString_02, as},
        {tid::eCoreRteConfig_ToString_06, word(test_bits(c, bit(kEnableForcedAutoStop)))},
        {tid::eCoreRteConfig_ToString_03, word(test_bits(c, bit(kEnableTerminalMode)))},
        {tid::eCoreRteConfig_ToString_08, word(test_bits(c, bit(kDisableSubSystemMessaging)))},
        {tid::eCoreRteConfig_ToString_09, word(test_bits(c, bit(kDisableSubSystemMultiProcessing)))},
        {tid::eCoreRteConfig_ToString_10, word(test_bits(c, bit(kDisableExceptionTrackingOfChildProcesses)))},
        {tid::eCoreRteConfig_ToString_12, word(test_bits(c, bit(kDisableLogRDConsoleSink)))},
        {tid::eCoreRteConfig_ToString_13, word(test_bits(c, bit(kEnableLogRDFileSink)))},
        {tid::eCoreRteConfig_ToString_14, word(test_bits(c, bit(kEnableLogRDTcpSink)))},
    };
    for (const auto& [label, value] : rows) res = res + fmt.attr("format")(text(label), value);
    if (!c.msg.is_none()) res = res + text(tid::eCoreRteConfig_ToString_05).attr("format")(c.msg);
    return res;
}

void clean_up(py::handle self) {
    CoreRteConfig& c = part(self);
    // Only the registered instance itself gives up the registration: cleaning up a separate
    // instance leaves the process's configuration registered.
    if (registered().is(self)) set_registered(py::none());
    c.alive.store(false, std::memory_order_release);
    c.lock = py::none();
    c.msg = py::none();
    c.frozen.store(false);
    c.mask.store(0);
    c.fc = py::none();
    c.tc = py::none();
}

// ---------------------------------------------------------------------------------------
// Binding.

py::object flag_value(ull v) { return g_flag_type.get()(py::int_(v)); }

void bind_policy_flags(py::module_& m, py::handle policy_base) {
    py::handle ids = g_policy_id.get();
    struct Row {
        const char* flag;
        const char* id;
        Policy p;
    };
    const Row rows[] = {
        {"bfEnableAutoStop", "eEnableAutoStop", kEnableAutoStop},
        {"bfEnableForcedAutoStop", "eEnableForcedAutoStop", kEnableForcedAutoStop},
        {"bfEnableTerminalMode", "eEnableTerminalMode", kEnableTerminalMode},
        {"bfDisableSubSysXMsg", "eDisableSubSystemMessaging", kDisableSubSystemMessaging},
        {"bfDisableSubSysXMP", "eDisableSubSystemMultiProcessing", kDisableSubSystemMultiProcessing},
        {"bfDisableSubSysXMPXcpTracking", "eDisableExceptionTrackingOfChildProcesses",
         kDisableExceptionTrackingOfChildProcesses},
        {"bfDisableLogRDConsoleSink", "eDisableLogRDConsoleSink", kDisableLogRDConsoleSink},
        {"bfEnableLogRDFileSink", "eEnableLogRDFileSink", kEnableLogRDFileSink},
        {"bfEnableLogRDTcpSink", "eEnableLogRDTcpSink", kEnableLogRDTcpSink},
    };
    ClassBuilder b(m, "_EFwRtePolicyID", policy_base);
    b.member("bfEnableAutoStopByDefault", static_cast<long long>(kAutoStopByDefault));
    for (const Row& r : rows) {
        long long v = int_value(ids.attr(r.id));
        // The engine's C++ readers of the mask rely on these positions.
        if (v != r.p) throw std::logic_error(std::string("unexpected value of ERtePolicyID.") + r.id);
        b.member(r.flag, 1ll << v);
    }
    b.def_static(
        "_FromFwRtePolicyID",
        [](py::handle policyID_) -> py::object {
            if (!is_policy_id(policyID_)) return py::none();
            long long v = int_value(policyID_);
            if (v < 0) return py::none();
            return g_flag_type.get()(py::int_(1).attr("__lshift__")(v));
        },
        py::arg("policyID_"));
    g_flag_type.set(b.unique().finish());
}

void bind_interface(py::module_& m) {
    py::class_<ICoreRteConfig> cls(m, "_ICoreRteConfig", neutral_state<ICoreRteConfig>());
    def_init(cls, [](py::handle) {});
    cls.def("__str__", [](py::handle) { return py::none(); });
    for (const char* n : {"_isValid", "_isAutoStopEnabled", "_isForcedAutoStopEnabled", "_isTerminalModeEnabled",
                          "_isSubSystemMessagingDisabled", "_isSubSystemMultiProcessingDisabled",
                          "_isExceptionTrackingOfChildProcessesDisabled", "_isLogRDConsoleSinkDisabled",
                          "_isLogRDFileSinkEnabled", "_isLogRDTcpSinkEnabled"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
}

/// _RDSinkConfig: one sink's record (plain, unchecked).
struct RDSinkConfig {
    py::object bF = py::none(), fp = py::none(), fm = py::none(), pl = py::none(), ip = py::none(), pt = py::none(),
               le = py::none();
};

void bind_sink_config(py::module_& m) {
    py::class_<RDSinkConfig> cls(m, "_RDSinkConfig", neutral_state<RDSinkConfig>());
    const py::object N = py::none();
    def_init(
        cls,
        [](py::handle self, py::object bFileSink_, py::object filePath_, py::object fileMode_, py::object pyLogger_,
           py::object ip_, py::object port_, py::object lineEnding_) {
            self.cast<RDSinkConfig&>() =
                RDSinkConfig{bFileSink_, filePath_, fileMode_, pyLogger_, ip_, port_, lineEnding_};
        },
        py::arg("bFileSink_"), py::arg("filePath_") = N, py::arg("fileMode_") = N, py::arg("pyLogger_") = N,
        py::arg("ip_") = N, py::arg("port_") = N, py::arg("lineEnding_") = N);
    cls.def_property_readonly("isTcpSinkConfig", [](const RDSinkConfig& r) { return !truth(r.bF); })
        .def_property_readonly("isFileSinkConfig", [](const RDSinkConfig& r) { return r.bF; })
        .def_property_readonly("filePath", [](const RDSinkConfig& r) { return r.fp; })
        .def_property_readonly("fileMode", [](const RDSinkConfig& r) { return r.fm; })
        .def_property_readonly("pyLogger", [](const RDSinkConfig& r) { return r.pl; })
        .def_property_readonly("ip", [](const RDSinkConfig& r) { return r.ip; })
        .def_property_readonly("port", [](const RDSinkConfig& r) { return r.pt; })
        .def_property_readonly("lineEnding", [](const RDSinkConfig& r) { return r.le; });
    g_sink_type.set(cls);
}

/// emit of _RDFileHandler: one record per line, whether or not its text ends with a line feed.
void emit(py::handle self, py::handle record_) {
    py::object msg = record_.attr(names().msg.get());
    if (PyUnicode_Check(msg.ptr())) {
        Py_ssize_t n = PyUnicode_GetLength(msg.ptr());
        if (n > 0 && PyUnicode_ReadChar(msg.ptr(), n - 1) == '\n')
            record_.attr(names().msg.get()) = msg[py::slice(0, n - 1, 1)];
    }
    host("logging", "FileHandler").attr("emit")(self, record_);
}

py::object build_file_handler() {
    py::handle base = host("logging", "FileHandler");
    py::object append = basetypes::common_defines().attr("_CHAR_SIGN_FILE_MODE_APPEND");
    py::object cls = ClassBuilder(g_module.get(), "_RDFileHandler", base)
                         .slots({})
                         .def_init(
                             [](py::handle self, py::object filename_, py::object mode_, py::object encoding_) {
                                 py::dict kw;
                                 kw["mode"] = mode_;
                                 kw["encoding"] = encoding_;
                                 kw["delay"] = false;
                                 host("logging", "FileHandler").attr("__init__")(self, filename_, **kw);
                             },
                             py::arg("filename_"), py::arg("mode_") = append, py::arg("encoding_") = py::none())
                         .finish();
    cls.attr("emit") =
        g_override.get()(py::cpp_function(&emit, py::name("emit"), py::is_method(cls), py::arg("record_")));
    return cls;
}

py::handle file_handler_type() { return g_file_handler_type.get(&build_file_handler); }

/// _RDFileHandler is made at its first look-up or the first file sink's set-up: logging is
/// imported only then.
void bind_file_handler(py::module_& m) {
    lazy_names(m, {{"_RDFileHandler", [] { return py::reinterpret_borrow<py::object>(file_handler_type()); }}});
}

void bind_config(py::module_& m) {
    auto cls = basetypes2::object_class<CoreRteConfig, AbsSlotsObject, ICoreRteConfig>(m, "_CoreRteConfig");
    cls.attr("_CoreRteConfig__sgltn") = py::none();
    def_init(cls, [](py::handle self) {
        CoreRteConfig& c = part(self);
        c.lock = pylocks::new_rlock(lockorder::Rank::rte_config);
        c.msg = py::none();
        c.frozen.store(false);
        c.mask.store(kAutoStopByDefault);
        c.fc = py::none();
        c.tc = py::none();
        c.alive.store(true, std::memory_order_release);
        basetypes2::init_root(self);
        if (registered().is_none()) set_registered(self);
    });
    cls.def("__str__", [](py::handle self) { return self.attr(names().to_string.get())(); });
    // The interface's queries.
    cls.def_property_readonly("_isValid", [](const CoreRteConfig& c) { return is_valid(c); });
    cls.def_property_readonly("_isAutoStopEnabled", [](const CoreRteConfig& c) { return auto_stop_enabled(c); });
    auto policy = [&](const char* name, ull flag) {
        cls.def_property_readonly(name, [flag](const CoreRteConfig& c) { return test_bits(c, flag); });
    };
    policy("_isForcedAutoStopEnabled", bit(kEnableForcedAutoStop));
    policy("_isTerminalModeEnabled", bit(kEnableTerminalMode));
    policy("_isSubSystemMessagingDisabled", bit(kDisableSubSystemMessaging));
    policy("_isSubSystemMultiProcessingDisabled", bit(kDisableSubSystemMultiProcessing));
    policy("_isExceptionTrackingOfChildProcessesDisabled", bit(kDisableExceptionTrackingOfChildProcesses));
    policy("_isLogRDConsoleSinkDisabled", bit(kDisableLogRDConsoleSink));
    policy("_isLogRDFileSinkEnabled", bit(kEnableLogRDFileSink));
    policy("_isLogRDTcpSinkEnabled", bit(kEnableLogRDTcpSink));
    // Its own queries.
    cls.def_property_readonly("_isFrozen", [](const CoreRteConfig& c) { return is_frozen(c); });
    cls.def_property_readonly("_isRteCfgFrozen", [](const CoreRteConfig& c) { return is_frozen(c); });
    policy("_isAutoStopEnabledByDefault", kAutoStopByDefault);
    cls.def_property_readonly("_isLogRDActiveServiceRequired",
                              [](const CoreRteConfig& c) { return active_service_required(c); });
    cls.def_property_readonly("_rdTcpSinkConfig", [](const CoreRteConfig& c) { return c.tc; });
    cls.def_property_readonly("_rdFileSinkConfig", [](const CoreRteConfig& c) { return c.fc; });
    const py::object N = py::none();
    cls.def_static("_GetInstance", &instance, py::arg("bFreeze_") = false);
    py::object utf8 = basetypes::common_defines().attr("_STR_ENCODING_UTF8");
    py::object nole = g_line_ending.get().attr("NOLE");
    cls.def_static("_ConfigureRtePolicy", &configure_policy, py::arg("fwrtePolicy_"), py::arg("fwrdFileSinkPath_") = N,
                   py::arg("fwrdFileSinkEncoding_") = utf8, py::arg("fwrdFileSinkAppend_") = false,
                   py::arg("fwrdTcpSinkIpAddr_") = N, py::arg("fwrdTcpSinkPort_") = N,
                   py::arg("fwrdTcpSinkLineEnding_") = nole);
    cls.def_static(
        "_ConfigureRDSink",
        [](py::object policy, py::object path, py::object encoding, py::object append, py::object ip, py::object port,
           py::object line_ending) { return configure_sink(policy, path, encoding, append, ip, port, line_ending); },
        py::arg("fwrtePolicy_"), py::arg("fwrdFileSinkPath_") = N, py::arg("fwrdFileSinkEncoding_") = utf8,
        py::arg("fwrdFileSinkAppend_") = false, py::arg("fwrdTcpSinkIpAddr_") = N, py::arg("fwrdTcpSinkPort_") = N,
        py::arg("fwrdTcpSinkLineEnding_") = nole);
    cls.def("_ToString", &to_string);
    cls.def("_CleanUp", &clean_up);
    // Private members, also for tests: the alive test, the policy test and the fields.
    cls.def(mangle("_CoreRteConfig", "__IsValid").c_str(), [](const CoreRteConfig& c) { return is_alive(c); });
    cls.def(
        mangle("_CoreRteConfig", "__IsRtePolicySet").c_str(),
        [](const CoreRteConfig& c, py::handle rtePolicyID_) { return is_rte_policy_set(c, rtePolicyID_); },
        py::arg("rtePolicyID_"));
    cls.def_property_readonly(mangle("_CoreRteConfig", "__l").c_str(), [](const CoreRteConfig& c) { return c.lock; });
    cls.def_property_readonly(mangle("_CoreRteConfig", "__bm").c_str(), [](const CoreRteConfig& c) -> py::object {
        return is_alive(c) ? flag_value(c.mask.load()) : py::object(py::none());
    });
    cls.def_property_readonly(mangle("_CoreRteConfig", "__bF").c_str(), [](const CoreRteConfig& c) -> py::object {
        return is_alive(c) ? py::object(py::bool_(c.frozen.load())) : py::object(py::none());
    });
    cls.def_property_readonly(mangle("_CoreRteConfig", "__m").c_str(), [](const CoreRteConfig& c) { return c.msg; });
    g_type.set(cls);
}

}  // namespace

py::object instance(bool freeze) {
    py::handle type = loaded(g_type, "corerteconfig");
    py::object cfg = registered();
    if (cfg.is_none()) {
        py::object made = type();
        cfg = registered();
        if (cfg.is_none()) cfg = made;
    }
    if (freeze) corerteconfig::freeze(part(cfg));
    return cfg;
}

CoreRteConfig& part(py::handle cfg) { return cfg.cast<CoreRteConfig&>(); }

bool take_ignored_request() {
    rv::assert_gil_held();
    const bool ignored = t_ignored;
    t_ignored = false;
    return ignored;
}

void thaw(py::handle cfg) {
    CoreRteConfig& c = part(cfg);
    if (!is_alive(c)) return;
    Hold h(c);
    c.frozen.store(false);
}

RV_MODULE(m) {
    g_module.set(py::reinterpret_borrow<py::object>(m));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_ bt = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_ qvx = py::module_::import("quarvex._qvxapi");
    g_policy_id.set(qvx.attr("ERtePolicyID"));
    g_line_ending.set(qvx.attr("ELineEnding"));
    g_override.set(bt.attr("override"));
    g_listener.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream").attr("_TCPListenerSocket"));
    bind_policy_flags(m, bt.attr("_ERtePolicyBase"));
    bind_interface(m);
    bind_sink_config(m);
    bind_file_handler(m);
    bind_config(m);
    logrdenvoy::set_rte_config_class(g_type.get());
}

}  // namespace rv::corerteconfig
