// Lifecycle manager: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcchief.
//
// _LcManager is the one object of a framework run: the start creates it (_CreateLcChief), it
// owns the lifecycle guard and, once the setup made them, the dependency manager, the monitor
// and the proxy, and as the published API connector (_CoreApiConnector) it serves the stop,
// join, task and process requests. It is a class on two engine bases (the connector and the
// guard's callback interface _TILcManager), each initialised once; its fourteen fields are
// slots under their private names, the singleton and the message prefix class attributes.
// Nested: the return record _FwApiReturnRecord, the setup runner _LcChiefSetupRunner and the
// stop/join request record _LcSDHelper.
//
// Neighbours are asked by their Python names (guard, proxy, monitor, dependency manager, task
// manager, tasks), so Python subclasses and test doubles serve as well as the engine's own; the
// guard class, the task-manager functions, the share's functions, the run-state register's
// _HMLZBA and the private seams are looked up at each call, so tests replace them (monkeypatch).
// The setup, the scope transitions, the shutdown-request processing and the joining of tasks
// and processes are the private operations __SetUp, __UpdateScope, __HMDivDA and __JoinXUnits,
// looked up on the class at each call. The setup runs on the guard's thread and takes neither
// lock; it constructs the dependency manager, the monitor and the proxy through the classes of
// their modules, looked up at each setup (tests replace them). The services' shutdown run of
// __HMDivDA starts at most once per run: the run-state register's test-and-set (_HMLZBD) lets
// one of several racing callers through (failure callbacks on several threads, a joining thread).
// The join of tasks and processes holds __la only while it selects the tasks; it looks at its
// units after each 100-ms step, counting steps rather than the clock, and within a step when a
// unit ends or a stop is requested; a stop request or the shutdown ends it.
//
// Start handshake: the creating thread makes the start semaphore (count 1), takes it once,
// starts the guard, and takes it again whenever the guard's thread was started (also when
// _GStart answered False because the setup recorded its failure at once); the guard's thread
// gives it after the setup. A Ctrl-C during that wait is booked, the wait goes on to the end,
// the framework is stopped and joined as after a failed setup, and the KeyboardInterrupt is
// raised again. A manager still registered after a failed start's join is cleaned up by its
// owner once the guard's thread has ended, so the next start in the process can proceed.
//
// Locks: the API lock __la before the stop/join lock __ld; _StopFW holds __la across the stop
// and then, holding neither, asks a running synchronous main task to stop;
// the creation, the guard's callbacks and the finalization take neither; the join's wait holds
// none while it waits. The guard's, proxy's, task manager's and connections' locks come after
// __la. The queries (error free, the task look-ups, whether a task runs) hold __la only while
// their reads answer in C++; a member asked by name is asked after __la is given back. The join's wait asks the tasks
// and the stop request again at each change of them (a stop request, the run-state register and the tasks signal it),
// and every 100 ms at the latest; on the main thread each wait lets Ctrl-C through, which the wait books and ends.
//
// The owner clean-up leaves the process's start-up KPI book valid: a later start in the same
// process records into it again.
//
// Join phase cut short (Ctrl-C or an exception in the wait for the guard's last cycle or its join): while the
// guard's thread still carries out the shutdown, the manager keeps what that thread reaches and
// is cleaned up by whichever of the join and the guard's finalization comes last.
//
// Internal stop requests: one that finds no request recorded records itself as internal; a
// second internal one is refused (VFE_00563, False); the join's wait then sees the internal mark.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief/internal.hpp"
#include "rv/native.hpp"

namespace rv::lcchief {
namespace internal {

const char* const kModule = "lcchief";

// Classes and modules kept at load.
Kept g_cls;         // _LcManager
Kept g_runner_cls;  // _LcManager._LcChiefSetupRunner
Kept g_sdh_cls;     // _LcManager._LcSDHelper
Kept g_rec_cls;     // _LcManager._FwApiReturnRecord
Kept g_conn_cls;    // _CoreApiConnector
Kept g_tif_cls;     // _TILcManager
Kept g_slots_cls;   // _AbsSlotsObject
Kept g_lcx;         // lcxphase module
Kept g_lcdecls;     // lcdecls module
Kept g_timekit;     // timekit module
Kept g_warden;      // lcwarden module (its _LcWarden is looked up at each construction)
Kept g_hclz;        // _HCLZ
Kept g_ss;          // ssyscommons module
Kept g_vlog;        // vlogfront module
Kept g_policy;      // _CoreStartupPolicy
Kept g_tboard;      // taskboard module
Kept g_fws;         // _AbsFwService
Kept g_fwsid;       // _EFwsID
Kept g_envoy;       // _LogRDEnvoy
Kept g_qvx;         // quarvex module
Kept g_sdreq;       // _ELcSDRequest
Kept g_depbroker;   // lcdepbroker module (its _LcDepManager is looked up at each setup)
Kept g_delegate;    // lcdelegate module (_LcDelegate, likewise)
Kept g_watch;       // lcwatchimpl module (_LcMonitorImpl, likewise)
Kept g_timeout;     // _Timeout
Kept g_pending;     // set of managers whose owner clean-up waits for the end of their guard's finalization
Kept g_left;        // the current run's threads left behind at the shutdown: texts "<id> (<name>)"
Kept g_released;    // list of the host threads left behind since the process began (exit_wait)
Kept g_host_exit;   // the host's own wait at exit, when exit_wait took its place

std::string priv(const char* n) { return mangle("_LcManager", n); }

// Field names, in declaration order: one array, so that a field's name tells its place.
constexpr size_t kFieldCount = 14;
const std::string kFieldNames[kFieldCount] = {priv("__la"),  priv("__dm"),  priv("__gi"),  priv("__pi"), priv("__ts"),
                                              priv("__m"),   priv("__s"),   priv("__mi"),  priv("__ld"), priv("__xh"),
                                              priv("__kpi"), priv("__sdh"), priv("__sup"), priv("__rs")};
const std::string &kLa = kFieldNames[0], &kDm = kFieldNames[1], &kGi = kFieldNames[2], &kPi = kFieldNames[3],
                  &kTs = kFieldNames[4], &kM = kFieldNames[5], &kS = kFieldNames[6], &kMi = kFieldNames[7],
                  &kLd = kFieldNames[8], &kXh = kFieldNames[9], &kKpi = kFieldNames[10], &kSdh = kFieldNames[11],
                  &kSup = kFieldNames[12], &kRs = kFieldNames[13];
const std::string kSgltn = priv("__sgltn"), kPrefix = priv("__MSG_PREFIX");

// _LcManager: the queries other units ask of it, answered in C++ for a manager that keeps them
// (the C++ answer is the member's own body), and its fields, read in place from their slots
// while the manager's class keeps their descriptors.
enum Member { kCurRcTask, kCurXTask, kXTask, kLcErrorFree, kFirstField };
NativeMembers g_members("_LcManager",
                        {"_GetCurRcTask", "_GetCurXTask", "_GetXTask", "_IsLcErrorFree", kLa.c_str(), kDm.c_str(),
                         kGi.c_str(), kPi.c_str(), kTs.c_str(), kM.c_str(), kS.c_str(), kMi.c_str(), kLd.c_str(),
                         kXh.c_str(), kKpi.c_str(), kSdh.c_str(), kSup.c_str(), kRs.c_str()});
constexpr uint64_t bit(int m) { return NativeMembers::bit(m); }

// Attribute names as interned host strings, made once per name: a name made per call misses
// the host's attribute cache (a look-up through every class of the object's type each time).
// The GIL serialises both tables.
H field_name(const std::string& n) {
    static auto* table = new std::unordered_map<std::string, PyObject*>();
    auto it = table->find(n);
    if (it != table->end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(n.c_str());
    if (!s) throw py::error_already_set();
    table->emplace(n, s);
    return s;
}
/// Found by the text's address (the names are literals) and checked against its content.
H attr_name(const char* n) {
    static auto* table = new std::unordered_map<const char*, PyObject*>();
    PyObject*& s = (*table)[n];
    if (s) {
        const char* kept = PyUnicode_AsUTF8(s);
        if (kept && std::strcmp(kept, n) == 0) return s;
    }
    PyObject* made = PyUnicode_InternFromString(n);
    if (!made) throw py::error_already_set();
    Py_XDECREF(s);
    s = made;
    return s;
}

/// The manager's own fields: where their slots lie in an instance (0: no slot of its own) and
/// their member in the table, by their place in kFieldNames (kept when the class is bound).
struct FieldSlot {
    Py_ssize_t offset = 0;
    uint64_t member = 0;  // the field's bit in g_members
};
FieldSlot g_field_slots[kFieldCount];
uint64_t g_slot_members = 0;  // the members of every field with a slot of its own

/// The field slot of `n` when `n` is one of kFieldNames (null for any other name).
const FieldSlot* field_slot(const std::string& n) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(&n) - reinterpret_cast<uintptr_t>(kFieldNames);
    return at < sizeof(kFieldNames) ? &g_field_slots[at / sizeof(std::string)] : nullptr;
}
O slot_value(H self, const FieldSlot& slot) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self.ptr()) + slot.offset);
    return v ? py::reinterpret_borrow<O>(v) : O(py::none());
}

/// A field of the manager (None while unset): its slot read in place while the manager's class
/// keeps the slot's descriptor, anything else by name.
O get(H self, const std::string& n) {
    const FieldSlot* slot = field_slot(n);
    if (slot && slot->offset && g_members.keeps(self, slot->member)) return slot_value(self, *slot);
    return getattr_or_none(self, field_name(n));
}

/// The fields of one manager for a step that reads several: the member table is asked once for
/// all of their slots; while the class keeps them all, each is read in place, else each as get
/// reads it. Python code run between two reads may change the class: a step reads its fields
/// before it calls anything that may run Python.
struct Fields {
    H self;
    bool own;
    explicit Fields(H s) : self(s), own(g_slot_members && g_members.keeps(s, g_slot_members)) {}
    /// The fields of a manager found keeping all of their slots (`own`) by the caller's question.
    Fields(H s, bool own_) : self(s), own(own_) {}
    O operator[](const std::string& n) const {
        const FieldSlot* slot = own ? field_slot(n) : nullptr;
        return slot && slot->offset ? slot_value(self, *slot) : get(self, n);
    }
};
void put(H self, const std::string& n, H v) { self.attr(n.c_str()) = v; }
// (reads by name: a road of the host-ran count, since a property of the object's class may run)
O ga(H o, const char* n) { return by_name(o, attr_name(n)); }
bool yes(H o, const char* n) { return truth(by_name(o, attr_name(n))); }

O code(ec::Code c) { return py::reinterpret_borrow<O>(coreerrorcodes::code(c)); }
void report_fatal(ec::Code c) { vlogfront::log_oec(true, code(c)); }
O text(tid::Id id) { return coretdbengine::get_text(id); }
O tid_member(tid::Id id) { return py::reinterpret_borrow<O>(coretextid::member(id)); }

O lc_failure() { return ga(loaded(g_lcx, kModule), "_LcFailure"); }
bool error_free() { return lcxphase::is_lc_error_free(); }
O xphase(const char* n) { return ga(ga(loaded(g_lcx, kModule), "_ELcXPhase"), n); }
O kpi_id(const char* n) { return ga(ga(loaded(g_lcx, kModule), "_ELcKpiID"), n); }
O scope(const char* n) { return ga(ga(loaded(g_lcdecls, kModule), "_ELcScope"), n); }
O cls() { return py::reinterpret_borrow<O>(loaded(g_cls, kModule)); }
/// The registered manager (None): the class's own attribute where that read runs nothing, else
/// read by name (a road of the host-ran count: a descriptor found there may run Python code).
O singleton() {
    rv::assert_gil_held();
    static ClassAttribute kSlot(kSgltn.c_str());
    H c = loaded(g_cls, kModule);
    if (PyObject* v = kSlot.read(c.ptr())) return py::reinterpret_borrow<O>(v);
    return by_name_or_none(c, field_name(kSgltn));
}
O prefix() { return get(cls(), kPrefix); }
O startup_kpi() { return ga(ga(loaded(g_timekit, kModule), "_KpiLogBook"), "_GetStartupKPI")(); }
O sd_request(const char* n) { return ga(loaded(g_sdreq, kModule), n); }
O kpi_book_cls() { return ga(loaded(g_timekit, kModule), "_KpiLogBook"); }

void set_failure(ec::Code c, H msg) {
    rv::assert_gil_held();
    if (msg)
        lc_failure().attr("CheckSetLcSetupFailure")(code(c), py::arg("errMsg_") = msg);
    else
        lc_failure().attr("CheckSetLcSetupFailure")(code(c));
}

void vlog_kpi(H msg) { ga(loaded(g_vlog, kModule), "_LogKPI")(msg, py::arg("bForce_") = true); }
void vlog_urgent(H msg) { ga(loaded(g_vlog, kModule), "_LogUrgentWarning")(msg, py::arg("bForce_") = true); }

// ---- bounds of the shutdown --------------------------------------------------------------------

double seconds_left(const Deadline& d) { return std::max(0.001, d.remaining()); }

py::list left_behind() { return py::reinterpret_borrow<py::list>(g_left.get()); }

/// The host threads left behind since the process began (a list, made at its first use).
py::list released_threads() { return py::reinterpret_borrow<py::list>(g_released.keep(py::list())); }

/// A thread that does not end within the shutdown's bounds is left behind: it is reported (with
/// what names it), no longer waited for by the interpreter at exit (it is made a daemon thread),
/// and it fails the lifecycle, so that the join answers false and its result names it.
///
/// A join that gives up on a thread after the interpreter's exit has begun to wait for the threads
/// (it runs on another thread than the main one) ends that wait for it too
/// (hostapi::release_from_exit_wait, and exit_wait from 3.13); the thread itself runs on as a
/// daemon until the interpreter ends.
void leave_behind(H thread, O what) {
    rv::assert_gil_held();
    left_behind().append(what);
    O msg = text(tid::eLogMsg_LcManager_TID_080).attr("format")(what);
    vlog_urgent(msg);
    O main = host("threading", "main_thread")();
    if (!thread.is_none() && !thread.is(main)) {
        run_reporting_unraisable("releasing a thread left behind from the wait at exit", [&] {
            if (hostapi::release_from_exit_wait(host_module("threading"), thread)) released_threads().append(thread);
        });
    }
    if (error_free()) lcxphase::check_set_setup_failure(code(ec::FE_LCSF_007), msg, true);
}

// The exit wait looks again for the threads to wait for at least this often.
constexpr double kExitLookS = 0.05;

/// The interpreter's wait for the threads at exit in place of the host's (from 3.13, see
/// take_over_exit_wait): waits until no other thread runs that the host's wait waits for
/// (hostapi::exit_waits_for), joining each for kExitLookS at most before it looks again, so that
/// a thread left behind meanwhile (a daemon thread from then on) is no longer waited for. Then,
/// unless a thread left behind still runs, the host's own wait, which also waits for the last
/// steps of the threads that have just ended. A keyboard interrupt ends the wait (the host
/// reports it and goes on with the exit, as it does for its own wait).
void exit_wait() {
    O me = taskkit::cur_thread();
    for (;;) {
        O next = py::none();
        for (H t : host("threading", "enumerate")()) {
            if (!t.is(me) && hostapi::exit_waits_for(t)) {
                next = py::reinterpret_borrow<O>(t);
                break;
            }
        }
        if (next.is_none()) break;
        if (taskkit::thread_alive(next))
            taskkit::join_thread(next, py::float_(kExitLookS));
        else
            taskkit::sleep_ms(1);  // timed pause: the thread is being started
    }
    for (H t : released_threads())
        if (taskkit::thread_alive(t)) return;
    g_host_exit.get()();
}

}  // namespace internal

using namespace internal;

/// From 3.13: exit_wait in place of the host's wait for the threads at exit
/// (hostapi::replace_exit_wait), once per process; before 3.13 nothing (replace_exit_wait answers
/// None).
void take_over_exit_wait() {
    rv::assert_gil_held();
    if (g_host_exit) return;
    O wait = py::cpp_function(&exit_wait, py::name("exit_wait"));
    O host_wait = hostapi::replace_exit_wait(host_module("threading"), wait);
    if (!host_wait.is_none()) g_host_exit.set(host_wait);
}

namespace internal {

/// "task <id> (<alias>)": an application task's alias is its agent's, any other task's its name.
O left_task_text(H t) {
    rv::assert_gil_held();
    O name = taskkit::app_task_alias(t);
    if (name.is_none()) name = ga(t, "dtaskName");
    return text(tid::eLogMsg_LcManager_TID_081).attr("format")(ga(t, "dtaskUID"), name);
}

// ---- private accessors ----------------------------------------------------------------------

bool hm_div_dd() { return !singleton().is_none(); }
bool hp_div_bd() { return singleton().is_none(); }
bool hp_div_be(H self) { return !get(self, kMi).is_none(); }
bool hp_div_bc(H self) {
    rv::assert_gil_held();
    if (hp_div_bd() || get(self, kGi).is_none() || get(self, kMi).is_none()) return true;
    O rs = get(self, kRs);
    return rs.is_none() || truth(call_by_name(rs, NM("_HMLZAC")));
}
O cur_lc_scope(H self) {
    rv::assert_gil_held();
    O dm = get(self, kDm);
    return dm.is_none() ? scope("eIdle") : ga(dm, "lcScope");
}
O lc_phase(H self) {
    rv::assert_gil_held();
    O gi = get(self, kGi);
    if (gi.is_none()) return ga(loaded(g_lcdecls, kModule), "_ILcPhase")(0);
    return gi.attr("_GGetLcPhase")(py::arg("bBypassApiLock_") = true);
}
O get_main_xtask() { return ga(ga(loaded(g_ss, kModule), "_SSysCommons"), "_GetMainXTask")(); }
O get_logrd_service(bool enable_pm) {
    rv::assert_gil_held();
    if (!truth(ga(loaded(g_ss, kModule), "_IsLogRDActiveServiceRequired")())) return py::none();
    O fws = py::reinterpret_borrow<O>(loaded(g_fws, kModule));
    O id = ga(loaded(g_fwsid, kModule), "eSvcLogRD");
    if (!truth(fws.attr("IsDefinedFws")(id))) return py::none();
    O svc = fws.attr("_GetFwsInstance")(id);
    if (!svc.is_none() && enable_pm) svc.attr("_EnablePM")();
    return svc;
}
O set_lc_op_state(H self, H cid, H flag, H atask) {
    rv::assert_gil_held();
    O gi = get(self, kGi);
    if (gi.is_none()) return py::bool_(false);
    return gi.attr("_GSetLcOperationalState")(cid, flag, atask);
}

// The seams: looked up on the class at each call, so the operations that fill them replace
// them without touching their callers.
O call_priv(H self, const char* name, py::args args, py::kwargs kw) {
    rv::assert_gil_held();
    return self.attr(priv(name).c_str())(*args, **kw);
}

// ---- records --------------------------------------------------------------------------------

const std::string kSdhAS = mangle("_LcSDHelper", "__bAS"), kSdhJR = mangle("_LcSDHelper", "__iJR"),
                  kSdhSR = mangle("_LcSDHelper", "__iSR");

bool sdh_valid(H s) { return !get(s, kSdhAS).is_none(); }
long long sdh_code(H s, const std::string& f) {
    O v = get(s, f);
    return v.is_none() ? 0 : v.cast<long long>();
}
void sdh_set(H s, const std::string& f, H internal) {
    if (!sdh_valid(s) || sdh_code(s, f) != 0) return;
    put(s, f, py::int_(truth(internal) ? -1 : 1));
    signal_state_change();  // the join's wait for the application's work asks the request again
}

void bind_records(O outer) {
    const O N = py::none();
    O obj = py::reinterpret_borrow<O>(host("builtins", "object"));
    O rec =
        ClassBuilder(outer, "_FwApiReturnRecord", obj)
            .slots({mangle("_FwApiReturnRecord", "__m"), mangle("_FwApiReturnRecord", "__s")})
            .def_init(
                [](H self, H mainXT_, H syncSem_) {
                    put(self, mangle("_FwApiReturnRecord", "__m"), mainXT_);
                    put(self, mangle("_FwApiReturnRecord", "__s"), syncSem_);
                },
                py::arg("mainXT_"), py::arg("syncSem_"))
            .def_property_readonly("mainXTask", [](H self) { return get(self, mangle("_FwApiReturnRecord", "__m")); })
            .def_property_readonly("syncSem", [](H self) { return get(self, mangle("_FwApiReturnRecord", "__s")); })
            .finish();
    g_rec_cls.set(rec);

    O base = py::reinterpret_borrow<O>(g_slots_cls.get());
    O runner = ClassBuilder(outer, "_LcChiefSetupRunner", py::make_tuple(base))
                   .slots({"_p", "_m", "_a", "_bS"})
                   .def_init(
                       [](H self, H ppass_, H startOptions_, H mainXT_) {
                           put(self, "_a", startOptions_);
                           put(self, "_m", mainXT_);
                           put(self, "_p", ppass_);
                           put(self, "_bS", py::bool_(false));
                           g_slots_cls.get().attr("__init__")(self);
                       },
                       py::arg("ppass_"), py::arg("startOptions_"), py::arg("mainXT_") = N)
                   .def_property_readonly("isLcChiefSetupRunnerSucceeded", [](H self) { return get(self, "_bS"); })
                   .def("_CleanUp",
                        [](H self) {
                            for (const char* f : {"_a", "_m", "_p", "_bS"}) put(self, f, py::none());
                        })
                   .finish();
    g_runner_cls.set(runner);

    O sdh = ClassBuilder(outer, "_LcSDHelper", py::make_tuple(base))
                .slots({kSdhAS, kSdhJR, kSdhSR})
                .def_init([](H self) {
                    put(self, kSdhAS, py::bool_(true));
                    put(self, kSdhJR, py::int_(0));
                    put(self, kSdhSR, py::int_(0));
                    g_slots_cls.get().attr("__init__")(self);
                })
                .def_property_readonly(mangle("_LcSDHelper", "__isValid").c_str(), [](H s) { return sdh_valid(s); })
                .def_property_readonly("_isStopRequestSubmitted",
                                       [](H s) { return sdh_valid(s) && sdh_code(s, kSdhSR) != 0; })
                .def_property_readonly("_isInternalStopRequestSubmitted",
                                       [](H s) { return sdh_valid(s) && sdh_code(s, kSdhSR) == -1; })
                .def_property_readonly("_isJoinRequestSubmitted",
                                       [](H s) { return sdh_valid(s) && sdh_code(s, kSdhJR) != 0; })
                .def(
                    "_SetStopRequest", [](H s, H bInternal_) { sdh_set(s, kSdhSR, bInternal_); },
                    py::arg("bInternal_") = false)
                .def(
                    "_SetJoinRequest", [](H s, H bInternal_) { sdh_set(s, kSdhJR, bInternal_); },
                    py::arg("bInternal_") = false)
                .def("_CleanUp",
                     [](H s) {
                         for (const std::string* f : {&kSdhAS, &kSdhJR, &kSdhSR}) put(s, *f, py::none());
                     })
                .finish();
    g_sdh_cls.set(sdh);
}

// ---- construction and owner clean-up ---------------------------------------------------------

void clean_up_by_owner(H obj, H ppass) {
    if (!obj.is_none()) obj.attr("CleanUpByOwnerRequest")(ppass);
}

void construct(H self, H ppass_, H suPolicy_, H startOptions_, H) {
    for (const std::string& f : kFieldNames) put(self, f, py::none());
    O rs = py::reinterpret_borrow<O>(loaded(g_hclz, kModule))();
    put(self, kRs, rs);
    g_conn_cls.get().attr("__init__")(self, ppass_);
    g_tif_cls.get().attr("__init__")(self, ppass_);

    O lcf = lc_failure();
    if (hm_div_dd()) {
        self.attr("CleanUpByOwnerRequest")(ppass_);
        set_failure(ec::FE_LCSF_047);
        report_fatal(ec::VFE_00359);
        return;
    }
    cls().attr(kSgltn.c_str()) = self;
    O kpi = startup_kpi();
    kpi.attr("AddKPI")(kpi_id("eLcConfigStart"));
    put(self, kLa, pylocks::new_rlock(lockorder::Rank::fw_api));
    put(self, kLd, pylocks::new_rlock(lockorder::Rank::lc_data));
    g_conn_cls.get().attr("_FwCNSetFwApiLock")(self, get(self, kLa));
    O ts = ga(ga(loaded(g_lcdecls, kModule), "_LcConfig"), "GetTargetScope")();
    put(self, kXh, lcf.attr("_GetLcXPhaseHistory")());

    ec::Code err = ec::FE_LCSF_092;
    O msg;
    bool failed = true;
    O xh = get(self, kXh);
    O scope_cls = ga(loaded(g_lcdecls, kModule), "_ELcScope");
    O pre = xphase("ePreConfigPhase");
    if (xh.is_none() || !truth(xh.attr("IsLcExecutionStateSet")(pre))) {
        err = ec::FE_LCSF_092;
        msg = text(tid::eLogMsg_LcManager_TID_039).attr("format")(compact_name(pre));
    } else if (!startOptions_.is_none() && !PyList_Check(startOptions_.ptr())) {
        err = ec::FE_LCSF_093;
        msg = text(tid::eLogMsg_LcManager_TID_034).attr("format")(ga(py::type::of(startOptions_), "__name__"));
    } else if (!py::isinstance(ts, scope_cls)) {
        err = ec::FE_LCSF_094;
        msg = text(tid::eLogMsg_LcManager_TID_035).attr("format")(ga(py::type::of(ts), "__name__"));
    } else if (yes(ts, "isIdle")) {
        err = ec::FE_LCSF_095;
        msg = text(tid::eLogMsg_LcManager_TID_036).attr("format")(py::int_(ts), compact_name(ts));
    } else {
        failed = false;
    }
    if (failed) {
        O pfx = prefix();
        msg = py::str(pfx.is_none() ? py::str("") : py::str(pfx)) + py::str(msg);
        self.attr("CleanUpByOwnerRequest")(ppass_);
        if (error_free()) set_failure(err, msg);
        report_fatal(ec::VFE_00361);
    } else {
        O gi = ga(loaded(g_warden, kModule), "_LcWarden")(self.attr("_myPPass"), self);
        if (lcxphase::is_lc_not_error_free()) {
            clean_up_by_owner(gi, ppass_);
            self.attr("CleanUpByOwnerRequest")(ppass_);
            failed = true;
        } else {
            put(self, kGi, gi);
            put(self, kKpi, kpi);
            put(self, kSdh, g_sdh_cls.get()());
            put(self, kSup, suPolicy_);
        }
        if (!failed) failed = lcxphase::is_lc_not_error_free();
    }
    rs.attr("_HMLZBC")(py::arg("bFailure_") = failed);
    ga(ga(loaded(g_ss, kModule), "_SSysCommons"), "_HMDivCG")(rs);
    ga(ga(loaded(g_vlog, kModule), "_VLoggingImpl"), "_HMDivCG")(rs);
}

void owner_clean_up(H self) {
    O me = py::reinterpret_borrow<O>(self);
    O pp = self.attr("_myPPass");
    O s = singleton();
    if (!s.is_none() && s.is(self)) {
        cls().attr(kSgltn.c_str()) = py::none();
        g_conn_cls.get().attr("_CleanUpByOwnerRequest")(self);
    }
    O dm = get(self, kDm);
    if (!dm.is_none()) {
        clean_up_by_owner(get(self, kPi), pp);
        dm.attr("CleanUpByOwnerRequest")(pp);
    }
    clean_up_by_owner(get(self, kGi), pp);
    if (hp_div_be(self)) get(self, kMi).attr("CleanUpByOwnerRequest")(pp);
    clean_up_by_owner(get(self, kSup), pp);
    // The process's start-up KPI book outlives the run (a later start records into it again);
    // only another book is cleaned up.
    O kpi = get(self, kKpi);
    if (!kpi.is_none() && !kpi.is(startup_kpi())) kpi.attr("CleanUp")();
    O sdh = get(self, kSdh);
    if (!sdh.is_none()) sdh.attr("CleanUp")();
    if (get(self, kXh).is_none()) return;
    for (const std::string* f : {&kM, &kS, &kDm, &kGi, &kLa, &kLd, &kMi, &kTs, &kPi, &kXh, &kKpi, &kSdh, &kSup})
        put(self, *f, py::none());
}

O to_string(H self) {
    O dm = get(self, kDm);
    if (dm.is_none()) return py::none();
    O ts = get(self, kTs);
    O phase = lc_phase(self);
    O ph_text = phase.is_none() ? O(py::str("")) : phase.attr("ToString")(py::arg("bCompact_") = true);
    return text(tid::eLcManager_ToString)
        .attr("format")(ts.is_none() ? O(py::none()) : compact_name(ts), compact_name(cur_lc_scope(self)), ph_text);
}

// ---- queries -----------------------------------------------------------------------------------

/// The API lock held for a query's reads while each answers in C++: `by_name()` gives it back
/// before the first read that asks a member by name (a replaced board function, field, guard,
/// register or proxy member may run application code, which must not run under the lock). The
/// take still orders the query after an API call that held the lock; the reads made after the
/// give answer as at that moment or later, and each of them can only turn towards "unavailable",
/// "failed" or "shut down" while a stop runs, so a read made meanwhile gives an answer the
/// query could have given before or after that stop.
class QueryHold {
public:
    explicit QueryHold(O lock) : hold_(std::in_place, std::move(lock)) {}
    /// Gives the lock back (once) before a read that may run Python code.
    void by_name() { hold_.reset(); }
    bool held() const { return hold_.has_value(); }

private:
    std::optional<Hold> hold_;
};

/// A field of the manager as get reads it: in place under `la`, or by name once `la` is given back.
O field_under(H self, const std::string& n, QueryHold& la) {
    const FieldSlot* slot = field_slot(n);
    if (slot && slot->offset && g_members.keeps(self, slot->member)) return slot_value(self, *slot);
    la.by_name();
    return getattr_or_none(self, field_name(n));
}

/// hasLcAnyFailureState of the guard (not none) read in C++: 1 or 0 where the engine's guard (or
/// an instance of the interface's class through its bound base) answers it, -1 for a read by name.
int guard_failure_in_cpp(H gi) {
    // The engine's guard without any look-up; other instances of the interface's class through
    // their bound bases.
    lcdecls::ILcWarden* w = lcdecls::exact_warden(gi);
    if (!w && PyObject_TypeCheck(gi.ptr(), reinterpret_cast<PyTypeObject*>(lcdecls::warden_type().ptr())))
        w = pyinternals::base_part_or_null<lcdecls::ILcWarden>(gi.ptr());
    return w ? w->AnyFailureFlag(gi) : -1;
}

/// hasLcAnyFailureState of the guard (not none): in C++ under `la`, else by name once `la` is
/// given back.
bool guard_any_failure(H gi, QueryHold& la) {
    const int r = guard_failure_in_cpp(gi);
    if (r >= 0) return r != 0;
    la.by_name();
    return yes(gi, "hasLcAnyFailureState");
}

/// A task board function's answer: the task manager, and whether it is the published one read in
/// C++ (the module keeps its own function) rather than what a replaced function answered.
struct BoardAnswer {
    O tm;
    bool published;
};
BoardAnswer published_ttboard();
enum BoardFunction { kTTaskBoard, kTaskBoard };
bool board_keeps(BoardFunction f);
bool board_keeps_both();
bool lookup_available(H self, H tm);
bool lookup_available(H self, H tm, QueryHold& la);
BoardAnswer board_under(BoardFunction f, QueryHold& la);

/// The manager's fields that the send start reads, read in one step from their slots (the manager
/// found keeping them all) before any of its reads may run Python code.
/// (`gi`, `la`: read by the caller from `f` just before.)
struct StartFields {
    H gi, la;
    O rs, pi;
    StartFields(const Fields& f, H gi_, H la_) : gi(gi_), la(la_), rs(f[kRs]), pi(f[kPi]) {}
};

/// lookup_available read in C++ alone from the manager's fields `f`: 1 or 0, or -1 where a read
/// would be made by name (the register or the proxy is not the engine's). The register is an exact
/// engine register keeping its queries (no override reached through a trampoline, so that no Python
/// code runs). `own_reg`, when given, receives it where it is the one the share holds, else null;
/// `pxy_part`, when given, the proxy's part where its mode was read through it (else left as it is).
int lookup_available_in_cpp(const StartFields& f, H tm, iflcreqsvc::HCSLZ** own_reg = nullptr,
                            lcdecls::ILcDelegate** pxy_part = nullptr) {
    if (own_reg) *own_reg = nullptr;
    const O &rs = f.rs, &pi = f.pi;
    if (rs.is_none()) return 0;
    iflcreqsvc::HCSLZ* reg = iflcreqsvc::exact_part_of(rs);
    if (!reg) return -1;
    if (own_reg && ssyscommons::is_run_state(rs)) *own_reg = reg;
    if (reg->HMLZAG() || tm.is_none() || pi.is_none()) return 0;
    lcdecls::ILcDelegate* d = lcdecls::exact_delegate(pi, lcdecls::proxy_member(lcdecls::kProxyModeNormal));
    if (!d) return -1;
    if (pxy_part) *pxy_part = d;
    return d->ModeNormalFlag() ? 1 : 0;
}

/// The send start's reads without taking the API lock `la`: made while `la` is an engine lock
/// free or held by the calling thread, and only where every read is answered in C++ (the engine's
/// guard `w`, the task board's own functions, the engine's register and proxy, each asked where
/// the read under the lock asks it), so that no Python code runs among them. None of the state
/// read is written under the API lock, so the reads answer as under a take of the lock at that
/// moment; where the lock is held by another thread once they are done (a read waited for a lock
/// of the guard or the proxy), they are made again under the lock. 1 or 0, or -1: read under the
/// lock.
int send_start_unlocked(const StartFields& f, lcdecls::ILcWarden* w, SendStart& start) {
    const H gi = f.gi;
    const pylocks::RLock* l = pylocks::as_rlock(f.la);
    if (!l) return -1;
    // (the calling thread's id is read only where some thread holds the lock)
    if (!pylocks::rlock_free_or_mine(*l, &taskkit::cur_thread_runtime_id)) return -1;
    bool res = error_free();
    if (res && !gi.is_none()) {
        const int failed = w->AnyFailureFlagOfExact(gi);  // (w: exact_warden's, just before)
        if (failed < 0) return -1;
        res = failed == 0;
    }
    iflcreqsvc::HCSLZ* reg = nullptr;
    if (res) {
        if (!board_keeps_both()) return -1;  // read after the guard's answer, as under the lock
        H tm = taskboard::ttaskboard();
        start.tm = tm ? py::reinterpret_borrow<O>(tm) : O(py::none());
        lcdecls::ILcDelegate* pxy = nullptr;
        const int available = lookup_available_in_cpp(f, start.tm, &reg, &pxy);
        if (available < 0) return -1;
        if (pxy) start.pxy = f.pi.ptr(), start.pxy_part = pxy;
        start.own = start.board_own = true;
        start.available = available == 1;
        start.read = true;
    }
    if (!pylocks::rlock_free_or_mine(*l, &taskkit::cur_thread_runtime_id)) return -1;
    if (reg) {
        // The send's next question, answered by the same register in C++ with nothing run since.
        start.shutdown = reg->HMLZAC();
        start.shutdown_read = true;
    }
    return res ? 1 : 0;
}

/// (`start`, when given, receives what _GetCurXTask reads under the API lock, read in the same
/// hold while the lifecycle is error free. `slots_kept`: the caller has just found the manager
/// keeping all of its fields' slots, `_GetCurXTask` and `_IsLcErrorFree`.)
bool lc_error_free(H self, SendStart* start = nullptr, bool slots_kept = false) {
    const hostran::Since registration("lcchief:registration-read", true);
    if (singleton().is_none()) {  // as cur_xtask answers without a manager
        if (start) start->read = start->none = true;
        return error_free();
    }
    // the caller's answer stands while the registration's read ran no Python code
    const bool in_cpp = registration.valid();
    const Fields f = slots_kept && in_cpp ? Fields(self, true) : Fields(self);
    O gi = f[kGi];  // set once at the construction: read with the lock in one step
    O la_lock = f[kLa];
    if (start && f.own) {
        const StartFields sf(f, gi, la_lock);
        lcdecls::ILcWarden* w = gi.is_none() ? nullptr : lcdecls::exact_warden(gi);
        if (gi.is_none() || w) {
            const int r = send_start_unlocked(sf, w, *start);
            if (r >= 0) {
                // No Python code ran since the caller found the manager keeping its members, nor
                // runs before the send's look-up where the shutdown was read here too: the look-up
                // takes that answer.
                if (slots_kept && in_cpp && start->shutdown_read) start->cur_kept = self.ptr();
                return r == 1;
            }
            *start = SendStart{};
        }
    }
    QueryHold la(std::move(la_lock));
    bool res = error_free();
    if (res && !gi.is_none()) res = !guard_any_failure(gi, la);
    if (res && start) {
        if (board_keeps_both()) {
            // Both functions the module's own: one read of the published manager answers both,
            // and the receiver's look-up of the same send takes it.
            H tm = taskboard::ttaskboard();
            start->tm = tm ? py::reinterpret_borrow<O>(tm) : O(py::none());
            start->own = start->board_own = true;
        } else {
            BoardAnswer board = board_under(kTTaskBoard, la);
            start->tm = std::move(board.tm);
            start->own = board.published;
            // The receiver's look-up of the same send takes the task manager read here while the
            // module keeps its own _TaskBoard too (both answer the published manager).
            start->board_own = start->own && board_keeps(kTaskBoard);
        }
        start->available = lookup_available(self, start->tm, la);
        start->read = true;
    }
    return res;
}

O is_lc_error_free(H self) { return py::bool_(lc_error_free(self)); }

O get_lc_failure(H self) {
    O lcf = lc_failure();
    if (hp_div_bd()) return lcf.attr("_GetLcFailure")();
    Hold la(get(self, kLa));
    O f = lcf.attr("_GetLcFailure")();
    if (!f.is_none()) return f;
    O gi = get(self, kGi);
    if (gi.is_none()) return py::none();
    O view = ga(gi, "lcFaultView");
    if (view.is_none()) return py::none();
    return ga(loaded(g_lcx, kModule), "_LcFailureIFImpl")(py::str(view), ga(view, "errorMessage"),
                                                          ga(view, "errorCode"));
}

/// The application side's readers (set by the message API manager's module).
XTaskReaders g_readers;

/// isDetachedFromFW of an application task object.
bool xtask_detached(H xt) {
    if (g_readers.xtask_detached) {
        const int r = g_readers.xtask_detached(xt);
        if (r >= 0) return r != 0;
    }
    return yes(xt, "isDetachedFromFW");
}

/// `conn._utAgent._xtInst`, or None (the readers for the engine's own classes, else by name).
/// `detached`, when given, receives xtask_detached of the task object found (not None), read right
/// after it, in the same reader's call where it reads the object in C++; unchanged when none is found.
/// `send`: the look-up's FoundTask's, handed to the reader.
/// (conn_xtask_to sets it into `xt`, which holds None or an earlier answer until then.) True where
/// the reader answered (its own reads by name count in its send's steps), false where the
/// connection was asked by name.
bool conn_xtask_to(H conn, O& xt, bool* detached = nullptr, void* send = nullptr) {
    int d = -1;
    // (the reader sets `xt` wherever it answers true; where it answers false the reads by name set it)
    if (g_readers.xtask_of_conn && g_readers.xtask_of_conn(conn, xt, detached ? &d : nullptr, send)) {
        if (detached && !xt.is_none()) *detached = d >= 0 ? d != 0 : xtask_detached(xt);
        return true;
    }
    O agent = ga(conn, "_utAgent");
    xt = agent.is_none() ? O(py::none()) : ga(agent, "_xtInst");
    if (detached && !xt.is_none()) *detached = xtask_detached(xt);
    return false;
}
O conn_xtask(H conn, bool* detached = nullptr, void* send = nullptr) {
    O xt;
    conn_xtask_to(conn, xt, detached, send);
    return xt;
}

/// Whether a badge (not none) drives an XTask (with `rc`: and is an rc task's): an exact badge
/// read in C++, any other asked by name.
bool badge_driving(H em, bool rc) {
    const int d = taskemblem::exact_driving(em, rc);
    if (d >= 0) return d == 1;
    return yes(em, "isDrivingXTask") && (!rc || yes(em, "isRcTask"));
}

/// A framework task's badge, and its connection when one read gives both (an exact engine task,
/// whose connection is fixed from its construction to its clean-up); any other task's badge is
/// asked by name, its connection when it is needed.
struct TaskLinks {
    O badge, conn;
    bool exact;
    explicit TaskLinks(H task) : exact(taskboard::exact_task_links(task, badge, conn)) {
        if (!exact) badge = taskboard::task_badge(task);
    }
    O connection(H task) const { return exact ? conn : taskboard::task_conn(task); }
};

/// The XTask of a framework task, or none; `conn` receives the task's connection. `driving`: the
/// caller read the task's badge (`links`) and found it driving an XTask already; else `badge`,
/// when given, receives the badge read here. `detached`, `send`: see conn_xtask.
O xtask_of(H task, O& conn, const TaskLinks* driving = nullptr, O* badge = nullptr, bool* detached = nullptr,
           void* send = nullptr) {
    conn = py::none();
    if (driving) {
        conn = driving->connection(task);
    } else {
        TaskLinks links(task);
        if (badge) *badge = links.badge;
        if (links.badge.is_none() || !badge_driving(links.badge, false)) return py::none();
        conn = links.connection(task);
    }
    if (conn.is_none()) return py::none();
    return conn_xtask(conn, detached, send);
}

bool lookup_available(H self, H tm) {
    const Fields f(self);
    O rs = f[kRs], pi = f[kPi];  // both read before the register is asked (by name, it runs Python)
    if (rs.is_none()) return false;
    iflcreqsvc::HCSLZ* reg = iflcreqsvc::part_of(rs);
    if (reg ? reg->HMLZAG() : truth(call_by_name(rs, NM("_HMLZAG")))) return false;
    if (tm.is_none()) return false;
    return !pi.is_none() && lcdelegateclient::proxy_mode_normal(pi);
}

/// lookup_available under `la`: in C++ alone while the manager keeps its fields' slots and the
/// register and proxy are the engine's own, else by name once `la` is given back.
bool lookup_available(H self, H tm, QueryHold& la) {
    if (la.held()) {
        const Fields f(self);
        if (f.own) {
            const int r = lookup_available_in_cpp(StartFields(f, H(), H()), tm);
            if (r >= 0) return r == 1;
        }
        la.by_name();
    }
    return lookup_available(self, tm);
}

/// taskboard's functions that the lifecycle answers in C++ while the module keeps its own (tests
/// replace them); this unit's table of a module of a higher layer.
ModuleFunctions g_board_functions("lcchief:taskboard", {"_TTaskBoard", "_TaskBoard"});
bool board_keeps(BoardFunction f) {
    return g_tboard && g_board_functions.keeps(g_tboard.get(), ModuleFunctions::bit(f));
}
/// Whether the module keeps both its own _TTaskBoard and _TaskBoard (one question for both).
bool board_keeps_both() {
    return g_tboard && g_board_functions.keeps(g_tboard.get(),
                                               ModuleFunctions::bit(kTTaskBoard) | ModuleFunctions::bit(kTaskBoard));
}
/// A function of the taskboard module called by name.
O call_board_function(H name) { return call_by_name(loaded(g_tboard, kModule), name); }

/// taskboard's _TTaskBoard(): the published manager read in C++ while the module keeps its own
/// function; a replaced one is called.
BoardAnswer published_ttboard() {
    if (!board_keeps(kTTaskBoard)) return {call_board_function(NM("_TTaskBoard")), false};
    H tm = taskboard::ttaskboard();
    return {tm ? py::reinterpret_borrow<O>(tm) : O(py::none()), true};
}

/// taskboard's _TaskBoard(), on the same terms.
O published_board() {
    if (!board_keeps(kTaskBoard)) return call_board_function(NM("_TaskBoard"));
    H tm = taskboard::ttaskboard();
    return tm ? py::reinterpret_borrow<O>(tm) : O(py::none());
}

/// published_ttboard (`f` kTTaskBoard) or published_board under `la`: a replaced function is
/// called once `la` is given back.
BoardAnswer board_under(BoardFunction f, QueryHold& la) {
    if (f == kTTaskBoard) {
        if (!board_keeps(f)) la.by_name();
        return published_ttboard();
    }
    const bool kept = board_keeps(f);
    if (!kept) la.by_name();
    return {published_board(), kept};
}

/// __hpDivBC under `la`: in C++ while the manager keeps its fields' slots and the register is the
/// engine's own, else by name once `la` is given back.
bool hp_div_bc(H self, QueryHold& la) {
    if (hp_div_bd()) return true;
    const Fields f(self);
    if (f.own) {
        if (f[kGi].is_none() || f[kMi].is_none()) return true;
        O rs = f[kRs];
        if (rs.is_none()) return true;
        if (iflcreqsvc::HCSLZ* reg = iflcreqsvc::exact_part_of(rs)) return reg->HMLZAC();
    }
    la.by_name();
    return hp_div_bc(self);
}

/// `_PxyIsLcDelegateModeNormal()` of the proxy `pi` (not none) under `la`: the engine's proxy in
/// C++, any other asked once `la` is given back.
bool proxy_mode_normal(H pi, QueryHold& la) {
    if (lcdecls::ILcDelegate* d = lcdecls::exact_delegate(pi, lcdecls::proxy_member(lcdecls::kProxyModeNormal)))
        return d->ModeNormalFlag();
    la.by_name();
    return truth(call_by_name(pi, NM("_PxyIsLcDelegateModeNormal")));
}

/// `GetTask(xtUID_, bDoWarn_=False)` of the task manager: the engine's own manager answers in
/// C++, any other by name.
O task_by_id(H tm, H xtUID_) {
    bool handled = false;
    O task = taskboardimpl::exact_task(tm, xtUID_, false, handled);
    if (handled) return task;
    return by_name(tm, NM("GetTask"))(xtUID_, py::arg("bDoWarn_") = false);
}

O is_xtask_running(H self, H given) {
    if (hp_div_bd()) return py::bool_(false);
    O pre = ga(loaded(g_qvx, kModule), "EXmsgPredefinedID");
    if (Py_TYPE(given.ptr()) == reinterpret_cast<PyTypeObject*>(pre.ptr()) &&
        compare(given, ga(pre, "MainTask"), Py_EQ)) {
        O mxt = get_main_xtask();
        return py::bool_(!mxt.is_none() && yes(mxt, "isRunning"));
    }
    // (an id of an int class of its own is read as its value before any lock: the task manager's
    // look-up hashes the exact int)
    const O xtUID_ = int_key(given);
    O tm;
    {
        QueryHold la(get(self, kLa));
        tm = board_under(kTaskBoard, la).tm;
        if (hp_div_bc(self, la) || tm.is_none()) return py::bool_(false);
        O pi = field_under(self, kPi, la);
        if (pi.is_none() || !proxy_mode_normal(pi, la)) return py::bool_(false);
    }
    // The look-up without the API lock, as in get_cur_xtask.
    O task = by_name(tm, NM("GetTask"))(xtUID_, py::arg("bDoWarn_") = false);
    if (task.is_none()) return py::bool_(false);
    O em = taskboard::task_badge(task);
    if (em.is_none() || !badge_driving(em, false)) return py::bool_(false);
    O conn = taskboard::task_conn(task);
    if (conn.is_none()) return py::bool_(false);
    return py::bool_(yes(conn, "_isRunning"));
}

/// _GetCurXTask's pair into `xt` and `rc` (both None unless found); with `want_rc` false the
/// callback-driven task is not read (`rc` stays None).
/// (`found`, when given, receives the task manager and the badge met on the way to `xt`.)
/// (`start`, when given, is what exact_send_start read for this look-up under the API lock.)
void cur_xtask(H self, bool rc_task, O& xt, O& rc, bool want_rc = true, FoundTask* found = nullptr,
               const SendStart* start = nullptr) {
    xt = py::none();
    rc = py::none();
    if (start && !start->read) start = nullptr;
    if (start ? start->none : hp_div_bd()) return;
    // The task manager: the one `start` holds for the send (borrowed from it), else read here.
    O tm_read;
    H tm;
    bool own = false;
    if (start) {
        tm = start->tm;
        own = start->own;
        if (!start->available) {
            logfront::log_warning(text(tid::eLogMsg_LcManager_TID_001));
            return;
        }
    } else {
        QueryHold la(get(self, kLa));
        BoardAnswer board = board_under(kTTaskBoard, la);
        tm_read = std::move(board.tm);
        own = board.published;
        tm = tm_read;
        if (!lookup_available(self, tm, la)) {
            logfront::log_warning(text(tid::eLogMsg_LcManager_TID_001));
            return;
        }
    }
    // The task, its badge and its connection, as the calling thread's record of its row answers
    // them or as the task manager's look-up finds them.
    taskboard::CurTaskLinks rec{taskboard::CurTaskLinks::Unfilled{}};  // (each set below before it is read)
    // isDetachedFromFW is read with the task object unless the callback-driven task is read between.
    bool detached = false;
    bool* read_detached = want_rc ? nullptr : &detached;
    void* const send = found ? found->send : nullptr;
    // (each step after the manager's answer that may run Python code takes a road: the task's
    // look-up and links, a thread enclosed, a connection asked by name)
    const bool recorded = taskboard::recorded_cur_task(tm, rec);
    if (recorded) {
        if (rec.badge.is_none() || !rec.driving || (rc_task && !rec.rc_task)) return;
        if (!rec.conn.is_none()) conn_xtask_to(rec.conn, xt, read_detached, send);
    } else {
        // The task manager's look-up takes the manager's own mutex (and may enclose the calling
        // thread): it runs without the API lock, since a task's start takes the manager's mutex,
        // then the task's, then the API lock.
        rec.task = taskboard::cur_task(tm, true);
        if (rec.task.is_none()) return;
        const TaskLinks links(rec.task);
        rec.badge = links.badge;
        if (rec.badge.is_none() || !badge_driving(rec.badge, rc_task)) return;  // (an rc task's badge drives an XTask)
        xt = xtask_of(rec.task, rec.conn, &links, nullptr, read_detached, send);
    }
    if (!xt.is_none()) {
        if (want_rc) {
            O cfg = ga(rec.conn, "_taskConfig");
            if (!cfg.is_none()) rc = ga(cfg, "_rcTaskInst");
        }
        if (read_detached ? detached : xtask_detached(xt)) {
            xt = py::none();
        } else if (found) {
            found->tm = start ? start->tm : std::move(tm_read);
            found->badge = std::move(rec.badge);
            found->published = own;
            found->available = false;
            found->board_own = start && start->board_own;
            found->task = std::move(rec.task);
            found->task_part = recorded ? rec.part : nullptr;
            found->badge_lookups = recorded && rec.badge_lookups;
        }
    }
}

O get_cur_xtask(H self, H bRcTask_) {
    O xt, rc;
    cur_xtask(self, truth(bRcTask_), xt, rc);
    return py::make_tuple(xt, rc);
}

O get_cur_rc_task(H self) {
    O xt, rc;
    cur_xtask(self, true, xt, rc);
    return rc;
}

/// Whether `before` found the engine's own published task manager available and `_TaskBoard()`
/// would answer that manager now: as read at the start of the same send (`board_own`), else read
/// now.
bool available_before(const FoundTask* before) {
    if (!before || !before->published || before->tm.is_none()) return false;
    if (before->board_own) return true;
    if (!board_keeps(kTaskBoard)) return false;
    return taskboard::ttaskboard().ptr() == before->tm.ptr();
}

/// (`ts_own`: the caller found the manager keeping the target scope's slot, read in place.)
O get_xtask(H self, H given, FoundTask* found = nullptr, const FoundTask* before = nullptr, bool ts_own = false) {
    // (an id of an int class of its own is read as its value before any lock: the reports and the
    // task manager's look-up read the exact int)
    const O xtUID_ = int_key(given);
    const FieldSlot& ts_slot = g_field_slots[&kTs - kFieldNames];
    O ts = ts_own ? slot_value(self, ts_slot) : get(self, kTs);
    if (ts.is_none() || !lcdecls::scope_is_ipc(ts)) return py::none();
    // A look-up that `before` vouches for finds the manager registered: the sender's look-up of
    // the same request found it so.
    const bool vouched = available_before(before);
    if (!vouched && hp_div_bd()) return py::none();
    // an exact integer's value is read once: the task manager's look-up takes it
    int overflow = 0;
    long long id = 0;
    const bool plain = PyLong_CheckExact(xtUID_.ptr());
    if (plain) id = PyLong_AsLongLongAndOverflow(xtUID_.ptr(), &overflow);
    const bool zero = plain ? id == 0 && !overflow : compare(xtUID_, py::int_(0), Py_EQ);
    if (zero) return get_cur_xtask(self, py::bool_(false))[py::int_(0)];
    O tm;
    if (vouched) {
        tm = before->tm;
    } else {
        QueryHold la(get(self, kLa));
        tm = board_under(kTaskBoard, la).tm;
        if (!lookup_available(self, tm, la)) {
            logfront::log_warning(text(tid::eLogMsg_LcManager_TID_045).attr("format")(xtUID_));
            return py::none();
        }
    }
    // The look-up without the API lock, as in get_cur_xtask: the engine's manager answers the
    // task with its badge and connection in one step (and only while its API is available).
    O xt = py::none();
    bool own = false, linked = false;
    O em, conn;
    O task = taskboardimpl::exact_task_linked(tm, xtUID_, own, em, conn, linked, plain && !overflow ? &id : nullptr);
    if (!own) task = by_name(tm, NM("GetTask"))(xtUID_, py::arg("bDoWarn_") = false);
    if (!task.is_none()) {
        if (!linked) em = taskboard::task_badge(task);
        // (each step after the manager's answer that may run Python code takes a road: a badge, a
        // connection or a task object asked by name)
        bool detached = false;
        // (an exact badge read in C++, any other asked by name: badge_driving)
        const int driving = em.is_none() ? 0 : taskemblem::exact_driving(em, false);
        if (driving > 0 || (driving < 0 && badge_driving(em, false))) {
            if (!linked) conn = taskboard::task_conn(task);
            if (!conn.is_none()) conn_xtask_to(conn, xt, &detached, found ? found->send : nullptr);
        }
        if (detached) xt = py::none();
        if (!xt.is_none() && found) {
            found->tm = std::move(tm);
            found->badge = std::move(em);
            found->published = false;
            found->available = own;
            found->board_own = false;
            found->task = py::none();
            found->task_part = nullptr;
            found->badge_lookups = false;
        }
    }
    if (xt.is_none()) logfront::log_warning(text(tid::eLogMsg_LcManager_TID_046).attr("format")(xtUID_));
    return xt;
}

// ---- binding -----------------------------------------------------------------------------------

void bind_manager(py::module_& m) {
    const O N = py::none();
    O bases = py::make_tuple(g_conn_cls.get(), g_tif_cls.get());
    std::vector<std::string> slots;
    for (const std::string& f : kFieldNames) slots.push_back(f);
    ClassBuilder b(m, "_LcManager", bases);
    b.slots(slots)
        .attr(kSgltn.c_str(), py::none())
        .attr(kPrefix.c_str(), text(tid::eLcManager_MsgPrefix))
        .def_init(&construct, py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startOptions_"), py::arg("mainXT_") = N)
        .def("_IsLcErrorFree", &is_lc_error_free)
        .def("_IsXTaskRunning", &is_xtask_running, py::arg("xtUID_"))
        .def("_GetLcFailure", &get_lc_failure)
        .def(
            "_GetXTask", [](H self, H xtUID_) { return get_xtask(self, xtUID_); }, py::arg("xtUID_") = 0)
        .def("_GetCurXTask", &get_cur_xtask, py::arg("bRcTask_") = false)
        .def("_GetCurRcTask", &get_cur_rc_task)
        .def("_StopFW", &api_stop)
        .def("_JoinFW", &api_join)
        .def(
            "_JoinTasks", [](H self, H tasks_, H timeout_) { return join_units(self, true, tasks_, timeout_); },
            py::arg("tasks_") = N, py::arg("timeout_") = N)
        .def(
            "_JoinProcesses", [](H self, H procs_, H timeout_) { return join_units(self, false, procs_, timeout_); },
            py::arg("procs_") = N, py::arg("timeout_") = N)
        .def("_TerminateProcesses", &terminate_processes, py::arg("procs_") = N)
        .def("_TIFOnLcFailure", &on_lc_failure, py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_"),
             py::arg("bPrvRequestReply_"))
        .def("_TIFOnLcShutdownRequest", &on_sd_request, py::arg("sdRequest_"))
        .def("_TIFFinalizeStopFW", &finalize_stop, py::arg("bCleanUpLcChief_"))
        .def(
            "_HMBS",
            [](H self, H ppass_, H startOptions_, H mainXT_) {
                py::kwargs kw;
                kw["mainXT_"] = mainXT_;
                return call_priv(self, "__SetUp", py::make_tuple(ppass_, startOptions_), kw);
            },
            py::arg("ppass_"), py::arg("startOptions_"), py::arg("mainXT_") = N)
        .def_classmethod(
            "_CreateLcChief",
            [](H, H startupPolicy_, H startOptions_) { return create_lc_chief(startupPolicy_, startOptions_); },
            py::arg("cls"), py::arg("startupPolicy_"), py::arg("startOptions_"))
        .def_classmethod(
            "_CreateStartupPolicy", [](H, H ppass_) { return create_startup_policy(ppass_); }, py::arg("cls"),
            py::arg("ppass_"))
        .def("_ToString", &to_string)
        .def("_CleanUpByOwnerRequest", &owner_clean_up)
        .def_property_readonly(priv("__hpDivBE").c_str(), [](H self) { return hp_div_be(self); })
        .def_property_readonly(priv("__hpDivBD").c_str(), [](H) { return hp_div_bd(); })
        .def_property_readonly(priv("__hpDivBC").c_str(), [](H self) { return hp_div_bc(self); })
        .def_property_readonly(priv("__lcPhase").c_str(), [](H self) { return lc_phase(self); })
        .def_property_readonly(priv("__curLcScope").c_str(), [](H self) { return cur_lc_scope(self); })
        .def_classmethod(priv("__HMDivDD").c_str(), [](H) { return hm_div_dd(); })
        .def_classmethod(priv("__GetMainXTask").c_str(), [](H) { return get_main_xtask(); })
        .def_classmethod(
            priv("__GetLogRDService").c_str(), [](H, H bEnablePM_) { return get_logrd_service(truth(bEnablePM_)); },
            py::arg("cls"), py::arg("bEnablePM_") = false)
        .def(priv("__SetLcOpState").c_str(), &set_lc_op_state, py::arg("lcCID_"), py::arg("bStartStopFlag_"),
             py::arg("atask_") = N)
        .def(
            priv("__StopFW").c_str(),
            [](H self, H bInternalRequest_) { return stop_fw(self, truth(bInternalRequest_)); },
            py::arg("bInternalRequest_") = false)
        .def(
            priv("__JoinFW").c_str(),
            [](H self, H bInternalRequest_) { return join_fw(self, truth(bInternalRequest_)); },
            py::arg("bInternalRequest_") = false)
        // The private operations of the setup, the scope step, the request processing and the unit join.
        .def(priv("__SetUp").c_str(), &set_up, py::arg("ppass_"), py::arg("startOptions_"), py::arg("mainXT_") = N)
        .def(
            priv("__UpdateScope").c_str(),
            [](H self, H srcScope_, H dstScope_, H bForceReinject_, H bFinalize_) {
                return update_scope(self, srcScope_, dstScope_, truth(bForceReinject_), truth(bFinalize_));
            },
            py::arg("srcScope_"), py::arg("dstScope_"), py::arg("bForceReinject_") = false,
            py::arg("bFinalize_") = false)
        .def(
            priv("__JoinXUnits").c_str(),
            [](H self, H bTasks_, H xunits_, H timeout_) {
                return join_xunits(self, truth(bTasks_), xunits_, timeout_);
            },
            py::arg("bTasks_"), py::arg("xunits_") = N, py::arg("timeout_") = N)
        .def(priv("__HMDivDA").c_str(), &hm_div_da, py::arg("sdRequest_") = N, py::arg("failedCompID_") = N,
             py::arg("atask_") = N);
    O cls = b.finish();
    g_members.bind(cls);
    for (size_t i = 0; i < kFieldCount; ++i) {
        H name = field_name(kFieldNames[i]);
        PyObject* d = hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
        if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type)) continue;
        const PyMemberDef* md = hostapi::member_descr_def(d);
        if (md->type != T_OBJECT_EX || (md->flags & READONLY)) continue;
        g_field_slots[i] = FieldSlot{md->offset, bit(kFirstField + static_cast<int>(i))};
        g_slot_members |= g_field_slots[i].member;
    }
    g_cls.set(cls);
    bind_records(cls);
}

}  // namespace internal

bool exact_cur_rc_task(py::handle mgr, py::object& rc) {
    rv::assert_gil_held();
    if (!g_members.keeps(mgr, bit(kCurRcTask))) return false;
    rc = get_cur_rc_task(mgr);
    return true;
}

bool exact_cur_xtask(py::handle mgr, py::object& xt) {
    rv::assert_gil_held();
    if (!g_members.keeps(mgr, bit(kCurXTask))) return false;
    O rc;
    cur_xtask(mgr, false, xt, rc, false);
    return true;
}

bool exact_xtask(py::handle mgr, py::handle xtUID, py::object& xt) {
    rv::assert_gil_held();
    if (!g_members.keeps(mgr, bit(kXTask))) return false;
    xt = get_xtask(mgr, xtUID);
    return true;
}

bool exact_cur_xtask(py::handle mgr, py::object& xt, FoundTask& found) {
    if (!g_members.keeps(mgr, bit(kCurXTask))) return false;
    O rc;
    cur_xtask(mgr, false, xt, rc, false, &found);
    return true;
}

bool exact_xtask(py::handle mgr, py::handle xtUID, py::object& xt, FoundTask& found, const FoundTask* before) {
    rv::assert_gil_held();
    // one question for the member and the target scope's slot, which the look-up reads first
    const uint64_t ts_member = g_field_slots[&kTs - kFieldNames].member;
    const bool ts_own = ts_member && g_members.keeps(mgr, bit(kXTask) | ts_member);
    if (!ts_own && !g_members.keeps(mgr, bit(kXTask))) return false;
    xt = get_xtask(mgr, xtUID, &found, before, ts_own);
    return true;
}

int exact_lc_error_free(py::handle mgr) {
    if (!g_members.keeps(mgr, bit(kLcErrorFree))) return -1;
    return lc_error_free(mgr) ? 1 : 0;
}

int exact_send_start(py::handle mgr, SendStart& start) {
    rv::assert_gil_held();
    start = SendStart{};
    // both members kept: one question, which also asks for the fields' slots that the check reads
    const uint64_t both = bit(kCurXTask) | bit(kLcErrorFree);
    if (g_slot_members && g_members.keeps(mgr, both | g_slot_members)) return lc_error_free(mgr, &start, true) ? 1 : 0;
    if (g_members.keeps(mgr, both)) return lc_error_free(mgr, &start) ? 1 : 0;
    if (!g_members.keeps(mgr, bit(kCurXTask))) return exact_lc_error_free(mgr);  // the look-up reads for itself
    return -1;
}

bool exact_cur_xtask(py::handle mgr, py::object& xt, FoundTask& found, const SendStart& start) {
    if (start.cur_kept != mgr.ptr() && !g_members.keeps(mgr, bit(kCurXTask))) return false;
    O rc;
    cur_xtask(mgr, false, xt, rc, false, &found, &start);
    return true;
}

void set_xtask_readers(const XTaskReaders& r) { g_readers = r; }

RV_MODULE(m) {
    constexpr const char* D = "redovurava._qrte._duv.fwssys.";
    auto imp = [D](const char* rest) { return py::module_::import((std::string(D) + rest).c_str()); };
    // Bases first.
    g_conn_cls.set(imp("fwctrl.coreapiconn").attr("_CoreApiConnector"));
    g_tif_cls.set(imp("assys.ifs.tiflcchief").attr("_TILcManager"));
    g_slots_cls.set(imp("fwcore.types.basetypes2").attr("_AbsSlotsObject"));
    // The neighbours that the manager's operations reach by name.
    g_lcx.set(imp("fwcore.lc.lcxphase"));
    g_lcdecls.set(imp("fwcore.lc.lcdecls"));
    g_sdreq.set(imp("fwcore.lc.lcdelegatedefines").attr("_ELcSDRequest"));
    g_timekit.set(imp("fwcore.base.timekit"));
    g_warden.set(imp("fwcore.lc.lcwarden"));
    g_hclz.set(imp("fwcore.lc.lcmn.lcreqsvc").attr("_HCLZ"));
    g_ss.set(imp("assys.ssyscommons"));
    g_vlog.set(imp("fwcore.logging.vlogfront"));
    g_policy.set(imp("fwcore.config.corestartuppolicy").attr("_CoreStartupPolicy"));
    g_tboard.set(imp("fwcore.ipc.tsk.taskboard"));
    g_board_functions.bind(g_tboard.get());
    g_fws.set(imp("fwcore.ipc.fws.acoreservice").attr("_AbsFwService"));
    g_fwsid.set(imp("fwcore.ipc.tsk.taskkit").attr("_EFwsID"));
    g_envoy.set(imp("fwcore.logrd.logrdenvoy").attr("_LogRDEnvoy"));
    g_depbroker.set(imp("fwcore.lc.lcdepbroker"));
    g_delegate.set(imp("fwcore.lc.lcdelegate"));
    g_watch.set(imp("fwcore.lc.lcmn.lcwatchimpl"));
    g_pending.set(py::set());
    g_left.set(py::list());
    g_timeout.set(imp("fwcore.base.gdeadline").attr("_Timeout"));
    g_tdb.set(py::module_::import("redovurava._qrte._duv.fwtdb.coretdbengine").attr("_CoreTDbEngine"));
    g_qvx.set(py::module_::import("quarvex"));
    bind_manager(m);
    ssyscommons::set_app_stop_query(&app_stop_recorded);
}

}  // namespace rv::lcchief
