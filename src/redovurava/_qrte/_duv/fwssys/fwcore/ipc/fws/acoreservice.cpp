// Framework service base: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice.
// _AbsFwService, the runnable every framework service derives from, with its service table
// (_CFwsEntry, _CFwsTable: which services are defined for a framework run and which object
// stands for each) and its state relay _HCDRS (idle, enabled, expired: how the coordinated
// shutdown winds the services down).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::acoreservice {
namespace {

using O = py::object;
namespace bt2 = basetypes2;

// Holders filled while the module loads: the three class holders by the bind functions, the rest
// from the imports in RV_MODULE. The code below assumes they are set.
Kept g_svc_cls, g_relay_cls, g_entry_cls, g_fws_id, g_rbl_type, g_right_flag, g_xsheet;

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

// ---------------------------------------------------------------------------------------
// _HCDRS: the state relay. Counter: -1 idle, n >= 0 enabled with n cycles counted, -2 - n
// expired with n cycles counted since; released once the mutex reference is dropped.

struct Relay {
    // Starts idle. As a worked path: -1 idle, 0 once enabled, 2 after two counted cycles, -2 on
    // expiry (the cycles counted while enabled are dropped), -3 after one more cycle.
    long long c = -1;
    O md = py::none();
};

/// Runs `f(counter)` under the relay's mutex (the service's data mutex, re-entrant), or
/// answers `released` when the relay has been released.
template <class F, class R>
R with_counter(Relay& r, R released, F&& f) {
    O md = r.md;  // read once: a clean-up meanwhile affects later calls only
    if (md.is_none()) return released;
    // The hold takes over the local reference, so the mutex object stays alive until f has
    // returned even if _CleanUp drops the relay's own reference in between.
    lockresb::ResourceHold hold(std::move(md));
    return f(r.c);
}

/// A read of the counter: as with_counter, without the take and give while the mutex is an
/// exact engine mutex that nobody else holds (the counter is written under the mutex and the
/// GIL only, so it reads the same); a mutex held elsewhere or a Python subclass is taken.
template <class F, class R>
R read_counter(Relay& r, R released, F&& f) {
    if (r.md.is_none()) return released;
    if (lockresb::mutex_uncontended(r.md)) return f(static_cast<const long long&>(r.c));
    return with_counter(r, released, std::forward<F>(f));
}

/// The relay's hpDrsAA, which a service's loop asks at every cycle: its C++ body reads only the
/// counter, so a subclass that keeps it is read in C++ too.
NativeMembers g_relay_members("_HCDRS", {"hpDrsAA"});
// The bit number is the position of the name in the list above; a member added in front of it
// would shift it.
constexpr uint64_t kHpDrsAA = NativeMembers::bit(0);

void bind_relay(py::handle scope) {
    py::class_<Relay> cls(scope, "_HCDRS", neutral_state<Relay>());
    def_init(
        cls, [](Relay& r, py::object mm_) { r.c = -1, r.md = mm_; }, py::arg("mm_"));
    // True in both the enabled and the expired state. A released relay answers false here but true
    // for hpDrsAB, so it reads as expired without reading as switched on. relay_engaged repeats
    // this test and must be kept equal to it.
    cls.def_property_readonly(
        "hpDrsAA", [](Relay& r) { return read_counter(r, false, [](const long long& c) { return c != -1; }); });
    cls.def_property_readonly(
        "hpDrsAB", [](Relay& r) { return read_counter(r, true, [](const long long& c) { return c < -1; }); });
    // Holds only between enabling and the first counted cycle: the first _HMDrsBA moves 0 to 1 and
    // ends it.
    cls.def_property_readonly(
        "hpDrsAC", [](Relay& r) { return read_counter(r, false, [](const long long& c) { return c == 0; }); });
    // Counts one cycle away from zero on the side the state is on: 0 becomes 1, -2 becomes -3. The
    // sign therefore keeps telling enabled from expired. On a released relay nothing is counted.
    cls.def("_HMDrsBA", [](Relay& r) {
        with_counter(r, false, [](long long& c) {
            c = c < -1 ? c - 1 : c + 1;
            return true;
        });
    });
    cls.def(
        "_HMDrsBB",
        [](Relay& r, py::handle bExpired_) {
            // The truth test can run Python code and can raise, so it is done before the mutex is
            // taken.
            const bool expire = truth(bExpired_);
            with_counter(r, false, [expire](long long& c) {
                // Only an enabled relay expires: 5 becomes -2, while idle (-1) stays idle and an
                // expired -4 keeps its count.
                if (expire && c > -1) c = -2;
                // Only an idle relay is enabled. Repeating the call does not reset a running
                // count, and an expired relay cannot be brought back this way.
                if (!expire && c == -1) c = 0;
                return true;
            });
        },
        py::arg("bExpired_"));
    // Dropping the mutex reference is what marks the relay as released; later queries answer their
    // fixed value without looking at the counter. The -2 is for a call that copied the reference
    // just before: it then finds the expired state.
    cls.def("_CleanUp", [](Relay& r) { r.c = -2, r.md = py::none(); });
    cls.def_property_readonly(mangle("_HCDRS", "__isInvalid").c_str(), [](Relay& r) { return r.md.is_none(); });
    g_relay_cls.set(cls);
    g_relay_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// The service table: _CFwsEntry (one id and the service registered for it) and _CFwsTable
// (static operations on the class-level map, None while undefined). No lock: it is defined
// and emptied at scope changes, and each id is registered and cleared by its one service.

struct Entry {
    // Look-ups go by the key of the map, not by this field; it is set at construction and reset to
    // None by the clean-ups.
    O sid = py::none();
    // The registered service, or None while the id is defined but not active. This reference keeps
    // the service alive until it is deregistered or the table is emptied.
    O i = py::none();
};

// Holds None while the table is undefined, otherwise a dict from the plain integer value of an id
// to its _CFwsEntry.
O* g_tbl = nullptr;

O& tbl() {
    if (!g_tbl) g_tbl = new O(py::none());  // lives for the process (never decref'd at exit)
    return *g_tbl;
}

Entry& epart(py::handle e) { return e.cast<Entry&>(); }

/// The validity test of every id-taking operation (mode: None, true or false).
bool is_valid_request(py::handle sid, py::handle warn_only) {
    // A value that is not a service id is reported in every mode, even when no table is defined.
    if (!py::isinstance(sid, g_fws_id.get())) {
        report(ec::VFE_00155);
        return false;
    }
    O t = tbl();
    // An undefined table makes every id invalid, without a report.
    if (t.is_none()) return false;
    int r = PyDict_Contains(t.ptr(), py::int_(int_value(sid)).ptr());
    if (r < 0) throw py::error_already_set();
    if (r) return true;
    // Only an explicit false mode reports an id missing from the table; None and true both answer
    // false silently.
    if (!warn_only.is_none() && !truth(warn_only)) report(ec::VFE_00156);
    return false;
}

O entry_of(py::handle sid) {
    O t = tbl();
    if (t.is_none()) return py::none();
    PyObject* e = PyDict_GetItemWithError(t.ptr(), py::int_(int_value(sid)).ptr());
    // A null result means either a missing key or a failed look-up; only the error indicator tells
    // them apart.
    if (!e && PyErr_Occurred()) throw py::error_already_set();
    return e ? py::reinterpret_borrow<O>(e) : py::none();
}

void init_table(py::handle ids) {
    // A table that is already defined is left as it is, whatever ids are given. To define another
    // set, it has to be emptied first.
    if (!tbl().is_none()) return;
    py::dict map;
    O seq =
        ids.is_none() ? O(py::reinterpret_steal<O>(PySequence_List(g_fws_id.ptr()))) : py::reinterpret_borrow<O>(ids);
    // PySequence_List gives null with a Python error set when listing the id class fails, and the
    // steal passes that null on to here.
    if (!seq) throw py::error_already_set();
    for (py::handle id : seq) {
        if (!py::isinstance(id, g_fws_id.get())) {
            // The first element that is no service id ends the loop, but the entries made so far
            // still become the table: ids A, 7, B define A alone.
            report(ec::VFE_00153);
            break;
        }
        map[py::int_(int_value(id))] = g_entry_cls.get()(id);
    }
    // Published only when the map is built, so an exception in the loop leaves the table undefined
    // rather than half filled.
    tbl() = std::move(map);
}

void clean_up_table() {
    O t = tbl();
    if (t.is_none()) return;
    // The table becomes undefined before any service is let go, so code that runs during the
    // release finds no table instead of a partly emptied one. The local t keeps the map alive for
    // the loop.
    tbl() = py::none();
    for (auto kv : py::reinterpret_borrow<py::dict>(t)) {
        Entry& e = epart(kv.second);
        // Moving out leaves a null handle in the entry, hence the None assigned right after. The
        // local reference keeps the service alive until forget_service has been told about it; for
        // an inactive id that call gets None.
        O left = std::move(e.i);
        e.i = py::none(), e.sid = py::none();
        corethread::forget_service(left);
    }
    // Drops the entries even if someone else still holds a reference to this map.
    PyDict_Clear(t.ptr());
}

bool is_defined(py::handle sid, bool warn) { return is_valid_request(sid, warn ? py::handle(Py_True) : py::none()); }

// None stands for an undefined table, an undefined id and a defined id without a service alike; a
// caller that must tell them apart asks is_defined as well.
O get_instance(py::handle sid) {
    if (!is_valid_request(sid, py::none())) return py::none();
    O e = entry_of(sid);
    return e.is_none() ? py::none() : epart(e).i;
}

bool is_active(py::handle sid) { return is_defined(sid, true) && !get_instance(sid).is_none(); }

// With active_only, only entries that have a service count: six defined ids with two registered
// services give 2, otherwise 6. An undefined table gives 0.
long long table_size(bool active_only) {
    O t = tbl();
    if (t.is_none()) return 0;
    long long n = 0;
    for (auto kv : py::reinterpret_borrow<py::dict>(t))
        if (!active_only || !epart(kv.second).i.is_none()) ++n;
    return n;
}

// Registers svc for the id, or deregisters the present one when svc is None. A refusal does not
// raise and returns nothing, so a caller that needs to know must read the result back, as
// construct does.
void set_instance(py::handle sid, py::handle svc) {
    static const Kept kDisp = Kept::interned("isSvcDisp"), kPMgr = Kept::interned("isFwsPMgr");
    if (!is_valid_request(sid, py::none())) return;
    // An id bound to a disabled subsystem is refused before the entry is touched, so its entry
    // stays unchanged.
    if (truth(sid.attr(kDisp.get())) && ssyscommons::is_subsys_msg_disabled()) return report(ec::VFE_00957);
    if (truth(sid.attr(kPMgr.get())) && ssyscommons::is_subsys_mp_disabled()) return report(ec::VFE_00958);
    if (!svc.is_none() && !py::isinstance(svc, g_svc_cls.get())) return report(ec::VFE_00151);
    O e = entry_of(sid);
    if (e.is_none()) return;
    Entry& en = epart(e);
    if (svc.is_none()) {
        // Same order as in clean_up_table: the entry is already empty when forget_service runs,
        // while the local reference still holds the service.
        O left = std::move(en.i);
        en.i = py::none();
        corethread::forget_service(left);
        return;
    }
    // A service is never replaced in place. Even registering the same object twice is refused; the
    // entry has to be cleared first.
    if (!en.i.is_none()) return report(ec::VFE_00152);
    en.i = py::reinterpret_borrow<O>(svc);
}

// Returns a new list with its own references, so a caller can go on iterating while services
// register or leave.
py::list registered() {
    py::list out;
    O t = tbl();
    if (t.is_none()) return out;
    for (auto kv : py::reinterpret_borrow<py::dict>(t)) {
        O i = epart(kv.second).i;
        if (!i.is_none()) out.append(i);
    }
    return out;
}

// Carries no state: the operations are static and share the one map behind tbl(), so creating
// instances makes no further tables.
struct Table {};

void bind_table(py::handle scope) {
    py::class_<Entry> ecls(scope, "_CFwsEntry", neutral_state<Entry>());
    def_init(
        ecls, [](Entry& e, py::object fwSID_) { e.sid = fwSID_, e.i = py::none(); }, py::arg("fwSID_"));
    ecls.def_property_readonly("fwsInst", [](Entry& e) { return e.i; });
    // Stores directly, without the checks and the forget_service call that set_instance makes.
    ecls.def(
        "SetInst", [](Entry& e, py::object inst_) { e.i = inst_; }, py::arg("inst_"));
    ecls.def("CleanUp", [](Entry& e) { e.i = py::none(), e.sid = py::none(); });
    g_entry_cls.set(ecls);

    py::class_<Table> tcls(scope, "_CFwsTable", neutral_state<Table>());
    def_init(tcls, [](py::handle) {});
    tcls.def_static("_InitTable", &init_table, py::arg("lstFwcIDs_") = py::none());
    tcls.def_static("_CleanUpTable", &clean_up_table);
    tcls.def_static(
        "_IsDefinedFws", [](py::handle sid, py::handle warn) { return is_defined(sid, truth(warn)); },
        py::arg("fwSID_"), py::arg("bWarn_") = false);
    tcls.def_static("_IsActiveFws", &is_active, py::arg("fwSID_"));
    tcls.def_static(
        "_GetSize", [](py::handle a) { return table_size(truth(a)); }, py::arg("bActiveOnly") = true);
    tcls.def_static("_SetFwsInst", &set_instance, py::arg("fwSID_"), py::arg("fwc_"));
    tcls.def_static("_GetFwsInstance", &get_instance, py::arg("fwSID_"));
    tcls.def_static("_HMDivCC", &registered);
    tcls.def_static(mangle("_CFwsTable", "__IsValidRequest").c_str(), &is_valid_request, py::arg("fwSID_"),
                    py::arg("bWarnOnly_") = py::none());
}

// ---------------------------------------------------------------------------------------
// _AbsFwService

/// A service's AbsFwService part: read from the value slot of an instance of the class or a
/// subclass (the part starts every service's C++ part, service_type_setup), through the generic
/// cast otherwise.
AbsFwService& spart(py::handle self) {
    if (PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_svc_cls.ptr())))
        return pyinternals::simple_part_or_cast<AbsFwService>(self);
    return self.cast<AbsFwService&>();
}

// Builds the service in a fixed order: own fields, root, member check, runnable base, table entry,
// relay, id. A refused step reports its code and cleans the object up instead of raising, so
// whoever constructs a service has to test _rblType afterwards, as init_service and
// singleton_instance do.
void construct(py::handle self, py::handle rblType_, py::handle rblXM_, py::handle runLogAlert_, py::handle txCard_) {
    static const Kept kGetMC = Kept::interned("GetMCApiMNL"), kFwRbl = Kept::interned("isFwRunnable"),
                      kRblType = Kept::interned("_rblType"), kMutex = Kept::interned("_GetDataMutex");
    AbsFwService& s = spart(self);
    // Set before any step that can fail, since clean_up reads both fields.
    s.sid = py::none(), s.ssm = py::none();
    bt2::init_root(self);
    auto fail = [&](ec::Code code) {
        report(code);
        bt2::clean_up(self);
    };
    // Only this class's own list: each subclass level checks its own in its constructor.
    O names = runnablecore::runnable_type().attr(kGetMC.get()).attr("__func__")(g_svc_cls.get());
    // Each listed name must be found on the object, so the number found has to equal the length of
    // the list. A class without a list skips the check.
    if (!names.is_none() && basekit::get_num_attributes(self, names, true) != static_cast<long long>(py::len(names)))
        return fail(ec::VFE_00157);
    if (!py::isinstance(rblType_, g_rbl_type.get()) || !truth(rblType_.attr(kFwRbl.get()))) return fail(ec::VFE_00158);
    O card = py::reinterpret_borrow<O>(txCard_);
    // A card made here is cleaned up here, right after the base constructor has run. One passed in
    // remains the caller's to clean up.
    const bool own_card = card.is_none();
    if (own_card) card = g_xsheet.get()();
    // Taken before registration, for the comparison further down: with 3 active services there
    // must be exactly 4 afterwards.
    const long long active = table_size(true);
    runnablecore::runnable_type().attr("__init__")(self, rblType_, py::none(), rblXM_, runLogAlert_, card);
    if (own_card) bt2::clean_up(card);
    O rbl_type = self.attr(kRblType.get());
    // The base constructor signals its refusal by leaving the type at None rather than by raising.
    if (rbl_type.is_none()) return fail(ec::VFE_00159);
    // The plain framework runnable type has no service id: refused like a non-framework type.
    O sid;
    try {
        sid = g_fws_id.get()(int_value(rbl_type));
    } catch (py::error_already_set& e) {
        // Only the ValueError of a number that is no service id counts as a refusal; other errors
        // go on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return fail(ec::VFE_00158);
    }
    set_instance(sid, self);
    // Both tests are needed. If set_instance refused the id, the entry is still empty; if another
    // service already holds it, the entry is filled but the number of active services has not
    // grown.
    if (get_instance(sid).is_none() || table_size(true) != active + 1) return fail(ec::VFE_00160);
    // The relay shares the service's data mutex, so counter changes exclude the other users of
    // that mutex. It starts idle until _HMDrsBB enables it.
    s.ssm = g_relay_cls.get()(self.attr(kMutex.get())());
    // Stored last: clean_up deregisters whatever id it finds here, so a service refused above
    // cannot clear the entry of the one that rightly holds that id.
    s.sid = sid;
}

void clean_up(py::handle self) {
    static const Kept kRblType = Kept::interned("_rblType"), kCleanUp = Kept::interned("_CleanUp");
    // A type of None means never set up or already cleaned up, which makes a repeated call
    // harmless.
    if (self.attr(kRblType.get()).is_none()) return;
    AbsFwService& s = spart(self);
    // The relay is released first, so anyone still holding it reads it as expired while the rest
    // is taken down.
    if (!s.ssm.is_none()) s.ssm.attr(kCleanUp.get())();
    // The id is taken out of the object before deregistering, so a nested call finds None and does
    // not clear the entry a second time.
    O sid = std::move(s.sid);
    s.sid = py::none();
    if (!sid.is_none()) set_instance(sid, py::none());
    runnablecore::runnable_type().attr(kCleanUp.get())(self);
}

O to_string(py::handle self, py::handle bVerbose_, py::handle annex_) {
    static const Kept kToString = Kept::interned("_ToString");
    // The base gets the flag inverted: the default bVerbose_ of false passes True. If it answers
    // None, the result stays None and the annex is dropped.
    O txt = runnablecore::runnable_type().attr(kToString.get())(self, py::bool_(!truth(bVerbose_)));
    if (!txt.is_none() && !annex_.is_none()) txt = txt + py::reinterpret_borrow<O>(annex_);
    return txt;
}

// Passes one switch to the relays of the registered services: false enables the idle ones, true
// expires the enabled ones.
void switch_relays(py::handle bExpired_) {
    static const Kept kSwitch = Kept::interned("_HMDrsBB");
    for (py::handle svc : registered()) {
        O ssm = spart(svc).ssm;
        // A service is in the table slightly before its relay exists, so one still under
        // construction is skipped here.
        if (!ssm.is_none()) ssm.attr(kSwitch.get())(bExpired_);
    }
}

// One entry point for three requests, tested in this order: a de-inject command empties the table,
// a given id looks up its service, a list of ids defines the table. If both an id and a list are
// given, the list is ignored.
O dep_injection(py::handle cmd, py::handle sid, py::handle ids) {
    static const Kept kDeInject = Kept::interned("isDeInject");
    if (truth(cmd.attr(kDeInject.get()))) {
        clean_up_table();
        return py::none();
    }
    if (!sid.is_none()) return get_instance(sid);
    if (!ids.is_none()) init_table(ids);
    return py::none();
}

void bind_service(py::module_& m) {
    py::class_<AbsFwService, runnablecore::AbsRunnable> cls(m, "_AbsFwService", py::metaclass(bt2::object_meta()),
                                                            py::custom_type_setup(&service_type_setup<AbsFwService>));
    cls.attr("__doc__") = "The base of the framework services: service id, service table and state relay.";
    // Set before the nested classes are bound; set_instance and spart check services against this
    // class.
    g_svc_cls.set(cls);
    bind_table(cls);
    bind_relay(cls);
    const O N = py::none();
    // None means that this class adds no member names of its own: _GetMCApiMNL then returns the
    // base's names only, and the check in construct compares against those.
    cls.attr(mangle("_AbsFwService", "__mcamn").c_str()) = N;
    def_init(cls, &construct, py::arg("rblType_"), py::arg("rblXM_") = N, py::arg("runLogAlert_") = N,
             py::arg("txCard_") = N);
    cls.def_static(
        "IsDefinedFws", [](py::handle sid, py::handle warn) { return is_defined(sid, truth(warn)); }, py::arg("fwSID_"),
        py::arg("bWarn_") = false);
    cls.def_static("IsActiveFws", &is_active, py::arg("fwSID_"));
    cls.def_static("GetDefinedFwsNum", [] { return table_size(false); });
    cls.def_property_readonly("_fwSID", [](py::handle self) { return spart(self).sid; });
    cls.def_property_readonly("_fwSSM", [](py::handle self) { return spart(self).ssm; });
    cls.def_static("_GetFwsInstance", &get_instance, py::arg("fwSID_"));
    cls.def_static("_GetMCApiMNL", [] {
        // The names are copied into a new list, so the lists kept by the two classes are not
        // extended by a call.
        py::list out;
        O own = runnablecore::runnable_type().attr("_GetMCApiMNL")();
        if (!own.is_none())
            for (py::handle x : own) out.append(x);
        O mine = g_svc_cls.get().attr(mangle("_AbsFwService", "__mcamn").c_str());
        if (!mine.is_none())
            for (py::handle x : mine) out.append(x);
        return out;
    });
    cls.def_static("_HMDrsBB", &switch_relays, py::arg("bExpired_"));
    cls.def_static("_ClsDepInjection", &dep_injection, py::arg("dinjCmd_"), py::arg("fwSID_") = N,
                   py::arg("lstFwcIDs_") = N);
    cls.def("_ToString", &to_string, py::arg("bVerbose_") = false, py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
}

}  // namespace

py::handle service_type() { return loaded(g_svc_cls, "acoreservice"); }

py::object get_fws_instance(py::handle fwSID_) {
    rv::assert_gil_held();
    loaded(g_svc_cls, "acoreservice");
    return get_instance(fwSID_);
}

// Runs the base constructor for a derived service. The card is used up whatever the outcome; on
// false the object has been cleaned up too, and the caller must not continue setting it up.
bool init_service(py::handle self, py::handle rbl_type, py::handle card, py::handle run_alert) {
    service_type().attr("__init__")(self, rbl_type, py::arg("txCard_") = card, py::arg("runLogAlert_") = run_alert);
    bt2::clean_up(card);
    if (!self.attr(NM("_rblType")).is_none()) return true;
    bt2::clean_up(self);
    return false;
}

namespace {
O class_attr(const SingletonSlots& slots, py::handle name) { return slots.cls.attr(name); }
void set_class_attr(const SingletonSlots& slots, py::handle name, py::handle v) {
    if (PyObject_SetAttr(slots.cls.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
}  // namespace

// Returns the published instance, or None when there is none and create is false. Otherwise it
// makes the instance and its task profile, and gives None if either is refused.
py::object singleton_instance(const SingletonSlots& slots, bool create, ec::Code invalid_profile) {
    O s = class_attr(slots, slots.instance);
    if (!s.is_none() || !create) return s;
    O inst = slots.cls();
    if (inst.attr(NM("_rblType")).is_none()) {
        bt2::clean_up(inst);
        return py::none();
    }
    py::handle prf_cls = coretaskprf::profile_class();
    py::dict attrs;
    attrs[prf_cls.attr("_ATTR_KEY_RUNNABLE")] = inst;
    // The profile gets the default task rights; a service cannot choose others through this path.
    attrs[prf_cls.attr("_ATTR_KEY_TASK_RIGHTS")] = g_right_flag.get().attr("_CoreTaskRightDefaultMask")();
    O prf = prf_cls(py::arg("tpAttrs_") = attrs);
    if (!is(prf, NM("isValid"))) {
        report(invalid_profile);
        // The profile, which refers to the instance, is cleaned up before it.
        bt2::clean_up(prf);
        bt2::clean_up(inst);
        return py::none();
    }
    // The slots are written only once both objects are valid, so a refused attempt leaves them
    // unchanged and a later call can try again.
    set_class_attr(slots, slots.instance, inst);
    set_class_attr(slots, slots.profile, prf);
    return inst;
}

// Compares identity, so a second object of the same class does not pass for the published one.
bool is_published(const SingletonSlots& slots, py::handle self) { return class_attr(slots, slots.instance).is(self); }

void unpublish(const SingletonSlots& slots) {
    // The instance is withdrawn first, so singleton_instance stops handing it out before its
    // profile goes. The instance itself is not cleaned up here.
    set_class_attr(slots, slots.instance, py::none());
    O prf = class_attr(slots, slots.profile);
    if (prf.is_none()) return;
    // Emptied before the clean-up, so a nested call returns early and the profile is cleaned up
    // once.
    set_class_attr(slots, slots.profile, py::none());
    bt2::clean_up(prf);
}

RV_MODULE(m) {
    // Has to come before bind_service: pybind11 refuses a class whose C++ base, here AbsRunnable,
    // is not registered yet.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_fws_id.set(tk.attr("_EFwsID"));
    g_rbl_type.set(tk.attr("_ERblType"));
    g_right_flag.set(tk.attr("_ETaskRightFlag"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    bind_service(m);
}

// The C++ shortcut for hpDrsAA: 1 for enabled or expired, 0 for idle or released, and -1 when the
// object cannot be read natively, in which case the caller has to ask the Python property.
int relay_engaged(py::handle relay) {
    Relay* r = g_relay_members.native<Relay>(relay, kHpDrsAA);
    if (!r) return -1;
    return read_counter(*r, false, [](const long long& c) { return c != -1; }) ? 1 : 0;
}

}  // namespace rv::acoreservice
