// Framework API operations: the module redovurava._qrte._duv.fwssys.fwctrl.coreapibase.
//
// _CoreApiBase holds the framework-level operations that the API gateway calls by name: all
// static, no state, no lock, nothing caught. The start (FwApiStartQvxFW) runs in the calling
// thread: it checks the interpreter's version, fetches and freezes the runtime configuration
// (which stays frozen whatever follows), refuses a free-threaded interpreter it does not
// support and a second start while an API connector is published, then has the lifecycle
// manager create the startup policy and itself; the lifecycle manager's creation returns only
// when its setup has ended (the start handshake). Whether the framework then runs is asked
// through FwApiIsFwAvailable: a published API connector means the framework is up.
//
// The framework's stop and join go through the access point to the published connector; the
// interpreter, platform and version queries ask _SystemInfo and _FwVersion. Neighbours are
// asked by their Python names on the classes kept at load, so tests replace them (monkeypatch).
// The lifecycle's failure state, a task's running state and the joins and termination of tasks
// and processes are the access point's answers, passed on unchanged.
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapibase.hpp"

#include <unistd.h>

#include <optional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/config/svcoptionsimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconnap.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocesslink.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "redovurava/_qrte/_rfwa/corerteconfig.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"

namespace rv::coreapibase {
namespace {

using O = py::object;
using H = py::handle;

constexpr const char* kModule = "coreapibase";

Kept g_sysinfo;  // _SystemInfo
Kept g_fwver;    // _FwVersion
Kept g_rtecfg;   // _CoreRteConfig
Kept g_ap;       // _CoreApiConnectorAP
Kept g_timekit;  // _TimeKit
Kept g_lcm;      // _LcManager
Kept g_module;   // this module (its __file__ is set once its init has returned)

O kept(Kept& k) { return py::reinterpret_borrow<O>(loaded(k, kModule)); }
O text(tid::Id id) { return coretdbengine::get_text(id); }
O code(ec::Code c) { return py::reinterpret_borrow<O>(coreerrorcodes::code(c)); }

/// Logs a refusal of the start and answers false.
bool refuse(ec::Code c, O msg) {
    logfront::xlog_error_ec(code(c), msg);
    return false;
}

O rte_version() { return kept(g_fwver).attr("_GetRteVersionInfo")(py::arg("bSkipPrefix_") = true); }

/// Options given as one text become its words (none when only white space remains); any other
/// kind of value stays as it is.
O normalize_options(H opts) {
    if (!PyUnicode_Check(opts.ptr())) return py::reinterpret_borrow<O>(opts);
    O words = opts.attr("split")();
    if (py::len(words) == 0) return py::none();
    return words;
}

/// The owner pass: a hash of this module's file and package directory, mixed once more with the
/// options' words when they are a non-empty list (exactly a list).
O owner_pass(H opts) {
    O gh = kept(g_timekit).attr("GetHash");
    O file = kept(g_module).attr("__file__");
    py::handle path = host("os", "path");
    O pass = gh(file, path.attr("basename")(path.attr("dirname")(file)));
    if (PyList_CheckExact(opts.ptr()) && PyList_GET_SIZE(opts.ptr()) > 0) {
        py::list all;
        for (H e : opts) all.append(e);
        all.append(pass);
        pass = gh(*py::tuple(all));
    }
    return pass;
}

/// The interpreter's exit while the framework runs with auto-stop or forced auto-stop on: the
/// framework is stopped and joined (within the shutdown's bounds) before the interpreter waits
/// for its non-daemon threads. Nothing escapes: the process keeps the exit status the script
/// gave it. In terminal mode only a stop request ends the run.
long g_exit_pid = 0;  // the process that registered the exit hook (a forked child inherits it)

/// Stops and joins the published framework; the join follows the stop also when Ctrl-C or an error
/// cut the stop short. Nothing escapes: what either step raises is reported as unraisable, in
/// `where`.
void stop_and_join(H ap, const char* where) {
    for (const char* step : {"_APStopFW", "_APJoinFW"}) run_reporting_unraisable(where, [&] { ap.attr(step)(); });
}

void stop_at_exit() {
    O ap;
    bool stop = false;  // (connected, with an auto-stop on)
    run_reporting_unraisable("stopping the framework at the interpreter's exit", [&] {
        ap = kept(g_ap);
        if (!truth(ap.attr("_APIsCoreApiConnected")())) return;
        O cfg = kept(g_rtecfg).attr("_GetInstance")();
        stop = truth(cfg.attr("_isAutoStopEnabled")) || truth(cfg.attr("_isForcedAutoStopEnabled"));
    });
    if (stop) stop_and_join(ap, "stopping the framework at the interpreter's exit");
}

/// The engine's exit hook: the stop at exit (stop_at_exit), then the children that the framework let
/// go of are reaped once ended (those ending waited for up to 1 s); the ones it detached while they
/// still ran keep running (their results are lost), and the platform's exit hook, which runs after
/// this one, does not wait for them.
void at_exit() {
    if (static_cast<long>(getpid()) != g_exit_pid) return;
    stop_at_exit();
    run_reporting_unraisable("reaping child processes at the interpreter's exit",
                             [] { xprocesslink::reap_children_at_exit(); });
}

/// Registers at_exit with the threading module's exit hook once per process: it runs when the
/// main thread's script has ended (normally, by an exception or by Ctrl-C), before the
/// interpreter joins the non-daemon threads and before the atexit functions. From 3.13 the
/// interpreter's join of the threads becomes the lifecycle's (lcchief::take_over_exit_wait), which
/// leaves out the threads left behind at a shutdown.
void register_exit_stop() {
    static bool registered = false;
    if (registered) return;
    H reg = host("threading", "_register_atexit");
    reg(py::cpp_function(&at_exit));
    lcchief::take_over_exit_wait();
    g_exit_pid = static_cast<long>(getpid());
    registered = true;
}

/// The start itself, SIGINT held by the caller.
bool start_held(H startOptions_) {
    O ver = rte_version();
    O si = kept(g_sysinfo);
    if (!truth(si.attr("_IsPyVersionSupported")()))
        return refuse(ec::UE_00160, text(tid::eLogMsg_CoreApiBase_TID_014).attr("format")(ver));

    const bool was_frozen = truth(kept(g_rtecfg).attr("_GetInstance")().attr("_isFrozen"));
    O cfg = kept(g_rtecfg).attr("_GetInstance")(py::arg("bFreeze_") = true);
    if (!truth(cfg.attr("_isValid")))
        return refuse(ec::UE_00210, text(tid::eLogMsg_CoreApiBase_TID_016).attr("format")(py::str(cfg)));

    if (truth(si.attr("_IsGilDisabled")()) && !truth(si.attr("_IsPyVersionSupportedFTPython")()))
        return refuse(ec::UE_00161,
                      text(tid::eLogMsg_CoreApiBase_TID_017).attr("format")(si.attr("_GetPythonVer")(), ver));

    // a forked child answers as disconnected, but the framework it inherited cannot be started over
    if (coreapiconnap::inherited_connector() || truth(kept(g_ap).attr("_APIsCoreApiConnected")()))
        return refuse(ec::UE_00001, text(tid::eLogMsg_CoreApiBase_TID_001));

    O opts = normalize_options(startOptions_);
    // Options of another kind than a list (a tuple, a generator, a dict, a number) are the
    // caller's mistake: refused here, before the lifecycle manager exists. A start refused for its
    // options leaves the runtime configuration as open as it found it, so that the application
    // can still configure the run it starts next.
    auto reopen = [&] {
        if (!was_frozen) corerteconfig::thaw(cfg);
    };
    if (!opts.is_none() && !PyList_Check(opts.ptr())) {
        reopen();
        return refuse(ec::UE_00188,
                      text(tid::eLogMsg_SvcOptionsImpl_TID_097).attr("format")(py::type::of(opts).attr("__name__")));
    }
    // Options the framework does not take are refused here too, with one report: nothing of the
    // start has run and no failure is recorded.
    if (!svcoptionsimpl::check_start_options(opts)) {
        reopen();
        return false;
    }
    O pass = owner_pass(opts);

    // Registered before the lifecycle exists, so that a framework that a failure leaves running
    // is stopped when the script ends.
    register_exit_stop();
    O lcm = kept(g_lcm);
    O policy = lcm.attr("_CreateStartupPolicy")(pass);
    if (policy.is_none()) return false;
    O rec = lcm.attr("_CreateLcChief")(policy, opts);
    if (rec.is_none()) return refuse(ec::UE_00162, text(tid::eLogMsg_CoreApiBase_TID_004));

    // The creation ends only after the setup; a record that still carries a semaphore is
    // waited on without a limit (its release ends the setup's handshake).
    O sem = getattr_or_none(rec, py::str("syncSem"));
    if (!sem.is_none()) sem.attr("acquire")();
    return true;
}

/// Undoes a start that an interrupt ended: the framework, if it runs, is stopped and joined, with
/// SIGINT held again (a further Ctrl-C meanwhile belongs to the one that is being answered).
void undo_start() {
    std::optional<SigintHeld> held;
    hold_sigint_despite_interrupts(held, [] {});
    O ap = kept(g_ap);
    if (truth(ap.attr("_APIsCoreApiConnected")())) stop_and_join(ap, "undoing a start that Ctrl-C ended");
    if (held) held->release();
}

/// FwApiStartQvxFW. A Ctrl-C never cuts the start in two: SIGINT is held until the start has
/// ended (started, refused or failed), and a signal that came meanwhile then runs its handler.
/// When the handler raises (KeyboardInterrupt), a framework that the start left running is stopped
/// and joined before the exception reaches the caller: an interrupted start leaves nothing behind.
bool start(H startOptions_) {
    return run_sigint_held([&] { return start_held(startOptions_); }, undo_start);
}

/// FwApiIsFwAvailable: the access point's answer, read in C++ while its class keeps its own
/// query (a replaced one is called by name). A plain host function: the public call of an
/// application asks it often.
PyObject* is_fw_available(PyObject*, PyObject*) {
    return c_entry([]() -> PyObject* { return fw_available().release().ptr(); });
}

Kept g_api_base;  // _CoreApiBase
/// The operation the gateway answers in C++ (a static member: a class question). For the class
/// itself only: the gateway's binding of it is what the answer stands for.
enum Member { kIsFwAvailable };
rv::NativeMembers g_members("_CoreApiBase", {"FwApiIsFwAvailable"}, rv::NativeMembers::Classes::exact);

void bind_api_base(py::module_& m) {
    const O N = py::none();
    ClassBuilder(m, "_CoreApiBase", host("builtins", "object"))
        .slots({})
        .def_init([](H) {})
        .def_static("FwApiIsFTPythonVersion",
                    []() { return kept(g_sysinfo).attr("_IsPyVersionSupportedOfficialFTPython")(); })
        .def_static("FwApiGetQuarvexFeVer",
                    []() { return kept(g_fwver).attr("_GetFeVersionInfo")(py::arg("bSkipPrefix_") = true); })
        .def_static("FwApiGetRedovurAvaVer", []() { return rte_version(); })
        .def_static("FwApiGetPythonVer", []() { return kept(g_sysinfo).attr("_GetPythonVer")(); })
        .def_static("FwApiGetPlatform", []() { return kept(g_sysinfo).attr("_GetPlatform")(); })
        .def_static("FwApiAvailableCpuCoresCount", []() { return kept(g_sysinfo).attr("_GetCpuCoresCount")(); })
        .def_static("FwApiStartQvxFW", &start, py::arg("startOptions_") = N)
        .def_static("FwApiStopQvxFW", []() { return kept(g_ap).attr("_APStopFW")(); })
        .def_static("FwApiJoinQvxFW", []() { return kept(g_ap).attr("_APJoinFW")(); })
        .def_static("FwApiIsLcErrorFree", []() { return kept(g_ap).attr("_APIsLcErrorFree")(); })
        .def_static(
            "FwApiIsXTaskRunning", [](H xtUID_) { return kept(g_ap).attr("_APIsXTaskRunning")(xtUID_); },
            py::arg("xtUID_"))
        .def_static("FwApiGetLcFailure", []() { return kept(g_ap).attr("_APGetLcFailure")(); })
        .def_static(
            "FwApiJoinTasks",
            [](H tasks_, H timeout_) {
                return kept(g_ap).attr("_APJoinTasks")(tasks_, py::arg("timeout_") = timeout_);
            },
            py::arg("tasks_") = N, py::arg("timeout_") = N)
        .def_static(
            "FwApiJoinProcesses",
            [](H procs_, H timeout_) {
                return kept(g_ap).attr("_APJoinProcesses")(procs_, py::arg("timeout_") = timeout_);
            },
            py::arg("procs_") = N, py::arg("timeout_") = N)
        .def_static(
            "FwApiTerminateProcesses", [](H procs_) { return kept(g_ap).attr("_APTerminateProcesses")(procs_); },
            py::arg("procs_") = N)
        .finish();
    static PyMethodDef available = {"FwApiIsFwAvailable", &is_fw_available, METH_NOARGS,
                                    "FwApiIsFwAvailable()\n--\n\nWhether an API connector is published."};
    O fn = py::reinterpret_steal<O>(PyCFunction_NewEx(&available, nullptr, m.attr("__name__").ptr()));
    if (!fn) throw py::error_already_set();
    O entry = host("builtins", "staticmethod")(fn);
    m.attr("_CoreApiBase").attr("FwApiIsFwAvailable") = entry;
    g_api_base.set(m.attr("_CoreApiBase"));
    g_members.bind(g_api_base.get());
}

}  // namespace

py::handle api_base_class() { return loaded(g_api_base, kModule); }
bool own_fw_available_query(py::handle cls) {
    loaded(g_api_base, kModule);
    return g_members.type_keeps(cls, rv::NativeMembers::bit(kIsFwAvailable));
}

O fw_available() {
    rv::assert_gil_held();
    H ap = loaded(g_ap, kModule);
    if (coreapiconnap::own_query_connected()) return py::bool_(coreapiconnap::is_core_api_connected());
    return ap.attr(NM("_APIsCoreApiConnected"))();
}

int fw_available_untaken() { return coreapiconnap::connected_by_own_query(); }

RV_MODULE(m) {
    constexpr const char* D = "redovurava._qrte._duv.fwssys.";
    auto imp = [D](const char* rest) { return py::module_::import((std::string(D) + rest).c_str()); };
    O bt = imp("fwcore.types.basetypes");
    g_sysinfo.set(bt.attr("_SystemInfo"));
    g_fwver.set(bt.attr("_FwVersion"));
    g_rtecfg.set(py::module_::import("redovurava._qrte._rfwa.corerteconfig").attr("_CoreRteConfig"));
    g_ap.set(imp("fwctrl.coreapiconnap").attr("_CoreApiConnectorAP"));
    g_timekit.set(imp("fwcore.base.timekit").attr("_TimeKit"));
    g_lcm.set(imp("fwcore.lc.lcchief").attr("_LcManager"));
    imp("fwcore.config.svcoptionsimpl");  // check_start_options answers from its state
    g_module.set(m);
    bind_api_base(m);
}

}  // namespace rv::coreapibase
