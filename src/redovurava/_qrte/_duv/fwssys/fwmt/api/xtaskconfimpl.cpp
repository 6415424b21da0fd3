// Task configuration: the module redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl.
//
// _XTaskCfgBase is the task profile: a flag set (_ETaskPrfFlag), the alias name and the two
// run-phase times. Every setting asks the change gate _CheckFreezeState first (a frozen
// profile refuses with UE_00185, a cleaned-up one silently); a refused value is reported
// through the application-side logging and cleans the whole profile up, so that it reads
// invalid for good. Times are host integers of milliseconds (a float counts as seconds, in
// whole milliseconds rounded away from 0, so 0.0004 is 1 ms and -0.0004 is refused; a bool is no
// time); no C conversion of an int. The profile takes no lock: a configuration is set up by the
// thread that creates its task.
//
// Copies (_Clone, _AssignProfile) go through the target's own setters in a fixed order, so
// the setters' checks and cross-effects apply. The alias name is copied only when the source
// has one: a source without alias leaves the target's alias as it is (a task configured from
// such a copy gets the generated alias of an absent one, not the word None). Freezing and the
// last two steps of an assignment do nothing on a cleaned-up profile.
//
// _XTaskConfImpl implements _ITaskConfig over one profile: reads forward unchanged, the six
// flag writes hand over truth values, and an object made with __new__ (no profile) answers
// neutrally. Its string conversion calls ToString through the object, so a subclass's
// ToString is the one shown.
//
// Both reach application code (a task's taskConfig derives from the configuration, CloneProfile
// answers a profile), as do the profile's flag enumerations: every member is bound through
// rv::public_members (the configuration's host getters made rv::entered), so a task's thread that
// calls one from its phases counts as running engine code meanwhile.
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xtaskconfimpl.hpp"

#include <algorithm>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/ec.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/tid.hpp"

namespace rv::xtaskconfimpl {
namespace {

/// The members of _ETaskPrfFlag.
enum Flag : unsigned {
    bfNone = 0,
    bfFrozen = 1,
    bfDFreq = 2,
    bfMainXT = 4,
    bfSyncTask = 8,
    bfRunPhase = 16,
    bfIntqueue = 32,
    bfExtQueue = 64,
    bfSetupPhase = 128,
    bfPrivileged = 256,
    bfTeardownPhase = 512,
    bfBlockingExtQueue = 1024,
};

constexpr long kDefaultFreqMS = kDefaultRunPhaseFreqMS;
constexpr long kDefaultMptMS = kDefaultRunPhaseMaxProcTimeMS;

Kept g_profile_cls, g_config_cls, g_itaskcfg, g_flag_enum, g_add, g_remove, g_isset, g_alias_check;
/// The configuration's members that the message API and a task's construction read in C++, in
/// the order of ConfigFlag (the classes registered with register_config_class are subclasses
/// that keep them).
rv::NativeMembers g_config_members("_XTaskConfImpl",
                                   {"isExternalQueueEnabled", "isValid", "isMainTask", "isInternalQueueEnabled",
                                    "isExternalQueueBlocking", "isRunPhaseEnabled", "isSetupPhaseEnabled",
                                    "isTeardownPhaseEnabled"});
PyTypeObject* g_profile_type = nullptr;

/// _XTaskCfgBase's C++ part: the flag set (absent after the clean-up), the alias name, the
/// maximum processing time and the run-phase frequency. Its neutral state (an object made with
/// __new__) is that of a cleaned-up profile.
struct XTaskCfgBase {
    bool has_bm = false;
    unsigned bm = bfNone;
    py::object an = py::none();
    py::object mpt = py::none();
    py::object f = py::none();

    bool valid() const { return has_bm; }
    bool is_set(unsigned flag) const { return has_bm && (bm & flag) != 0; }
    void put(unsigned flag, bool on) {
        if (on)
            bm |= flag;
        else
            bm &= ~flag;
    }
};

[[gnu::noinline]] XTaskCfgBase& prf_by_cast(py::handle self) { return self.cast<XTaskCfgBase&>(); }

inline XTaskCfgBase& prf(py::handle self) {
    if (Py_TYPE(self.ptr()) == g_profile_type)
        if (auto* p = pyinternals::simple_part<XTaskCfgBase>(self.ptr())) return *p;
    return prf_by_cast(self);
}

bool isinst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The host's str(o).
py::object text_form(py::handle o) {
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

/// type(o).__name__
py::object type_name(py::handle o) { return py::type::of(o).attr("__name__"); }

void report(ec::Code code, py::handle msg) { logfront::xlog_error_ec(coreerrorcodes::code(code), msg); }

bool int_equals(py::handle v, long n) { return compare(v, py::int_(n), Py_EQ); }

// ---------------------------------------------------------------------------------------
// The profile.

void clean_up_profile(XTaskCfgBase& p) {
    p.f = py::none();
    p.an = py::none();
    p.has_bm = false;
    p.bm = bfNone;
    p.mpt = py::none();
}

bool check_freeze(XTaskCfgBase& p) {
    if (!p.valid()) return false;
    if (!p.is_set(bfFrozen)) return true;
    report(ec::UE_00185, text(tid::eLogMsg_XTaskCfgBase_TID_009));
    return false;
}

/// The messaging check of the queue setters: true (and the profile cleaned up) when messaging
/// is disabled.
bool messaging_refused(XTaskCfgBase& p) {
    if (!ssyscommons::warn_on_disabled_subsys_msg(false, coretextid::member(tid::eMisc_Shared_Disabled_Subsys_Msg)))
        return false;
    clean_up_profile(p);
    return true;
}

void set_plain_flag(XTaskCfgBase& p, unsigned flag, py::handle value) {
    if (!check_freeze(p)) return;
    p.put(flag, truth(value));
}

void set_run(XTaskCfgBase& p, bool on) { set_plain_flag(p, bfRunPhase, py::bool_(on)); }

void set_main(XTaskCfgBase& p, py::handle value) { set_plain_flag(p, bfMainXT, value); }

void set_sync(XTaskCfgBase& p, py::handle value) {
    if (!check_freeze(p)) return;
    if (!truth(value)) {
        p.put(bfSyncTask, false);
        return;
    }
    if (p.is_set(bfBlockingExtQueue)) {
        report(ec::UE_00179, text(tid::eLogMsg_XTaskCfgBase_TID_012));
        clean_up_profile(p);
        return;
    }
    p.put(bfSyncTask, true);
    if (p.is_set(bfDFreq)) {
        p.f = py::int_(0);
        p.put(bfDFreq, false);
    }
}

void set_alias(XTaskCfgBase& p, py::handle value) {
    if (!check_freeze(p)) return;
    if (!truth(g_alias_check.get()(value))) {
        report(ec::UE_00267, text(tid::eLogMsg_XTaskCfgBase_TID_013).attr("format")(text_form(value)));
        clean_up_profile(p);
        return;
    }
    p.an = text_form(value);
}

void set_blocking(XTaskCfgBase& p, py::handle value);

void set_ext_queue(XTaskCfgBase& p, py::handle value) {
    if (!check_freeze(p) || messaging_refused(p)) return;
    if (truth(value)) {
        p.put(bfExtQueue, true);
        return;
    }
    p.put(bfExtQueue, false);
    if (p.is_set(bfBlockingExtQueue)) {
        set_run(p, true);
        set_blocking(p, py::bool_(false));
    }
}

void set_blocking(XTaskCfgBase& p, py::handle value) {
    if (!check_freeze(p) || messaging_refused(p)) return;
    if (!truth(value)) {
        p.put(bfBlockingExtQueue, false);
        set_run(p, true);
        return;
    }
    if (p.is_set(bfSyncTask)) {
        report(ec::UE_00179, text(tid::eLogMsg_XTaskCfgBase_TID_012));
        clean_up_profile(p);
        return;
    }
    p.put(bfBlockingExtQueue, true);
    set_run(p, false);
    if (!p.is_set(bfExtQueue)) set_ext_queue(p, py::bool_(true));
    if (p.valid() && int_equals(p.f, 0)) p.f = py::int_(kDefaultFreqMS);
}

/// A time setter's value in milliseconds: a float (seconds) in whole milliseconds rounded away
/// from 0 (gdeadline::seconds_to_whole_ms: a positive span never becomes 0, a negative one stays
/// negative), anything else as given. A float that is not finite raises the host's conversion error.
py::object as_ms(py::handle value) {
    if (!PyFloat_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject* ms = PyLong_FromDouble(gdeadline::seconds_to_whole_ms(PyFloat_AS_DOUBLE(value.ptr())));
    if (!ms) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ms);
}

/// An integer value that counts a time (int subclasses included, no bool) as an exact host int,
/// or null.
py::object plain_int_of(py::handle value) {
    if (!gdeadline::is_int_time(value)) return py::object();
    PyObject* i = PyNumber_Index(value.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

/// Refuses `v` (an int of milliseconds) when it is longer than the longest wait the host can
/// make: no task could keep it, so it is the user's mistake (code `c`, the configuration cleaned
/// up), not a failure of the task's start. Answers whether it was refused.
bool refuse_beyond_longest_wait(XTaskCfgBase& p, ec::Code c, tid::Id text_id, py::handle v) {
    if (!gdeadline::beyond_longest_wait_ms(v)) return false;
    report(c, text(text_id).attr("format")(v, py::int_(gdeadline::longest_wait_ms())));
    clean_up_profile(p);
    return true;
}

void set_freq(XTaskCfgBase& p, py::handle value) {
    if (!check_freeze(p)) return;
    py::object ms = as_ms(value);
    py::object v = plain_int_of(ms);
    if (!v) {
        report(ec::UE_00181, text(tid::eLogMsg_XTaskCfgBase_TID_006).attr("format")(type_name(ms)));
        clean_up_profile(p);
        return;
    }
    if (compare(v, py::int_(0), Py_LT)) {
        report(ec::UE_00182, text(tid::eLogMsg_XTaskCfgBase_TID_007).attr("format")(v));
        clean_up_profile(p);
        return;
    }
    if (refuse_beyond_longest_wait(p, ec::UE_00182, tid::eLogMsg_XTaskCfgBase_TID_015, v)) return;
    if (int_equals(v, 0) && p.is_set(bfBlockingExtQueue)) return;
    p.f = std::move(v);
    p.put(bfDFreq, false);
}

void set_mpt(XTaskCfgBase& p, py::handle value) {
    if (!check_freeze(p)) return;
    py::object ms = as_ms(value);
    py::object v = plain_int_of(ms);
    if (!v) {
        report(ec::UE_00183, text(tid::eLogMsg_XTaskCfgBase_TID_004).attr("format")(type_name(ms)));
        clean_up_profile(p);
        return;
    }
    if (compare(v, py::int_(1), Py_LT)) {
        report(ec::UE_00184, text(tid::eLogMsg_XTaskCfgBase_TID_005).attr("format")(v));
        clean_up_profile(p);
        return;
    }
    if (refuse_beyond_longest_wait(p, ec::UE_00184, tid::eLogMsg_XTaskCfgBase_TID_014, v)) return;
    p.mpt = std::move(v);
}

py::object freq_of(const XTaskCfgBase& p) { return p.valid() ? p.f : py::int_(-1); }
bool single_cycle(const XTaskCfgBase& p) { return p.valid() && int_equals(p.f, 0); }

void freeze(XTaskCfgBase& p, bool check_mm) {
    if (!p.valid() || p.is_set(bfFrozen)) return;
    if (check_mm) {
        const bool run = p.is_set(bfRunPhase), ext = p.is_set(bfExtQueue), blk = p.is_set(bfBlockingExtQueue);
        if (run ? blk : !(ext && blk))
            logfront::xlog_warning(
                text(tid::eLogMsg_XTaskCfgBase_TID_010)
                    .attr("format")(text_form(py::bool_(run)), text_form(py::bool_(ext)), text_form(py::bool_(blk))));
    }
    if (p.valid()) p.put(bfFrozen, true);
}

/// The clone's copy step: `lhs` takes the settings of `rhs` through its setters.
void copy_profile(py::handle lhs, py::handle rhs) {
    XTaskCfgBase& L = prf(lhs);
    if (!check_freeze(L) || !isinst(rhs, g_profile_cls) || !prf(rhs).valid()) return;
    XTaskCfgBase& R = prf(rhs);
    auto flag = [&R](unsigned f) { return py::bool_(R.is_set(f)); };
    set_sync(L, flag(bfSyncTask));
    set_plain_flag(L, bfPrivileged, flag(bfPrivileged));
    set_plain_flag(L, bfRunPhase, flag(bfRunPhase));
    set_plain_flag(L, bfSetupPhase, flag(bfSetupPhase));
    set_plain_flag(L, bfTeardownPhase, flag(bfTeardownPhase));
    if (!ssyscommons::is_subsys_msg_disabled()) {
        set_ext_queue(L, flag(bfExtQueue));
        set_blocking(L, flag(bfBlockingExtQueue));
    }
    if (!R.an.is_none()) set_alias(L, text_form(R.an));
    set_freq(L, freq_of(R));
    set_mpt(L, R.mpt);
    if (!L.valid()) return;
    if (L.is_set(bfDFreq) != R.is_set(bfDFreq)) L.put(bfDFreq, R.is_set(bfDFreq));
    if (R.is_set(bfFrozen)) freeze(L, false);
}

py::object clone_profile(py::handle self) {
    py::object n = g_profile_cls.get()();
    copy_profile(n, self);
    return n;
}

/// The configuration classes whose members all forward unchanged to an _XTaskConfImpl, with
/// the reader of that configuration (filled at load with the GIL held).
struct ConfigFront {
    PyTypeObject* type;
    py::object (*impl_of)(py::handle);
};
std::vector<ConfigFront> g_fronts;
/// _XTaskConfImpl and the engine's classes derived from it that read the profile unchanged, each
/// with the step from its instances' C++ part to their _XTaskConfImpl part.
struct ConfigType {
    PyTypeObject* type;
    XTaskConfImpl* (*up)(void*);
};
std::vector<ConfigType> g_config_types;

/// The entry of `t` among the engine's configuration classes; null for any other class.
const ConfigType* own_config_type(PyTypeObject* t) {
    for (const ConfigType& c : g_config_types)
        if (c.type == t) return &c;
    return nullptr;
}

/// The profile an assignment source's members read, for an exact engine configuration or an
/// exact registered front over one (`keep` holds it for the call); null for any other source
/// (a subclass, a test double, a configuration without a profile): its members are read by name.
XTaskCfgBase* source_profile(py::handle rhs, py::object& keep) {
    py::object conf;
    PyTypeObject* t = Py_TYPE(rhs.ptr());
    if (!own_config_type(t)) {
        for (const ConfigFront& f : g_fronts)
            if (f.type == t) conf = f.impl_of(rhs);
        if (!conf || conf.is_none() || !own_config_type(Py_TYPE(conf.ptr()))) return nullptr;
    } else {
        conf = py::reinterpret_borrow<py::object>(rhs);
    }
    keep = py::reinterpret_borrow<py::object>(conf.cast<XTaskConfImpl&>().b);
    if (keep.is_none()) return nullptr;
    return &prf(keep);
}

py::object assign_to_profile(py::handle self, py::handle rhs, const std::function<void()>& before_freeze) {
    XTaskCfgBase& P = prf(self);
    if (!check_freeze(P) || !isinst(rhs, g_itaskcfg)) return py::none();
    py::object keep;
    XTaskCfgBase* R = source_profile(rhs, keep);
    // Each member is read when the copy reaches it, as the by-name reads do: a source that
    // is the target itself sees the steps before. The names are taken only on the by-name road.
    auto flag = [&](py::handle (*name)(), unsigned f) -> py::object {
        return R ? py::bool_(R->is_set(f)) : py::object(rhs.attr(name()));
    };
    auto freq = [&]() -> py::object { return R ? freq_of(*R) : py::object(rhs.attr(NM("runPhaseFrequencyMS"))); };
    if (R ? !R->valid() : !is(rhs, NM("isValid"))) return py::none();
    set_sync(P, flag([] { return NM("isSyncTask"); }, bfSyncTask));
    set_plain_flag(P, bfPrivileged, flag([] { return NM("isPrivilegedTask"); }, bfPrivileged));
    set_plain_flag(P, bfRunPhase, flag([] { return NM("isRunPhaseEnabled"); }, bfRunPhase));
    set_plain_flag(P, bfSetupPhase, flag([] { return NM("isSetupPhaseEnabled"); }, bfSetupPhase));
    set_plain_flag(P, bfTeardownPhase, flag([] { return NM("isTeardownPhaseEnabled"); }, bfTeardownPhase));
    if (!ssyscommons::is_subsys_msg_disabled()) {
        set_ext_queue(P, flag([] { return NM("isExternalQueueEnabled"); }, bfExtQueue));
        set_blocking(P, flag([] { return NM("isExternalQueueBlocking"); }, bfBlockingExtQueue));
    }
    py::object alias = R ? R->an : py::object(rhs.attr(NM("aliasName")));
    if (!alias.is_none()) set_alias(P, text_form(alias));
    set_freq(P, freq());
    set_mpt(P, R ? R->mpt : py::object(rhs.attr(NM("runPhaseMaxProcessingTimeMS"))));
    if (P.valid() && compare(freq(), py::int_(kDefaultFreqMS), Py_NE)) P.put(bfDFreq, false);
    if (before_freeze && P.valid()) before_freeze();
    if (P.valid() && !P.is_set(bfFrozen) && truth(flag([] { return NM("isFrozen"); }, bfFrozen))) freeze(P, false);
    return py::reinterpret_borrow<py::object>(self);
}

py::object profile_text(const XTaskCfgBase& p) {
    py::object tmpl = text(tid::eXTaskCfgBase_ToString_15);
    py::list parts;
    parts.append(text_form(text(tid::eXTaskCfgBase_ToString_01)));
    auto line = [&](tid::Id label, py::handle value) {
        parts.append(tmpl.attr("format")(text(label), text_form(value)));
    };
    auto flag = [&p](unsigned f) { return py::bool_(p.is_set(f)); };
    line(tid::eXTaskCfgBase_ToString_02, p.an);
    line(tid::eXTaskCfgBase_ToString_03, flag(bfMainXT));
    line(tid::eXTaskCfgBase_ToString_11, flag(bfSyncTask));
    line(tid::eXTaskCfgBase_ToString_05, flag(bfPrivileged));
    line(tid::eXTaskCfgBase_ToString_14, flag(bfRunPhase));
    line(tid::eXTaskCfgBase_ToString_06, flag(bfSetupPhase));
    line(tid::eXTaskCfgBase_ToString_07, flag(bfTeardownPhase));
    line(tid::eXTaskCfgBase_ToString_04, py::bool_(!single_cycle(p)));
    if (!ssyscommons::is_subsys_msg_disabled()) {
        line(tid::eXTaskCfgBase_ToString_08, py::bool_(false));
        line(tid::eXTaskCfgBase_ToString_09, flag(bfExtQueue));
        line(tid::eXTaskCfgBase_ToString_10, flag(bfBlockingExtQueue));
    }
    line(tid::eXTaskCfgBase_ToString_12, freq_of(p));
    line(tid::eXTaskCfgBase_ToString_13, p.mpt);
    return py::str("").attr("join")(parts);
}

void init_profile(XTaskCfgBase& p) {
    p.f = py::int_(kDefaultFreqMS);
    p.an = py::none();
    p.has_bm = true;
    p.bm = bfNone;
    p.mpt = py::int_(kDefaultMptMS);
    p.bm |= bfDFreq | bfRunPhase;
}

/// `name` as a property of `cls` with getter `get(part)` and, when given, setter `set(part, v)`
/// whose parameter is named `param`.
template <class Cls, class Get>
void ro(Cls& cls, const char* name, Get get) {
    cls.def_property_readonly(name, [get](py::handle self) { return py::object(get(prf(self))); });
}
template <class Cls, class Get, class Set>
void rw(Cls& cls, const char* name, Get get, Set set, const char* param) {
    cls.def_property(
        name, [get](py::handle self) { return py::object(get(prf(self))); },
        [set](py::handle self, py::handle v) { set(prf(self), v); }, py::arg("self"), py::arg(param));
}

void bind_profile(py::module_& m) {
    py::class_<XTaskCfgBase> profile(m, "_XTaskCfgBase", neutral_state<XTaskCfgBase>());
    auto cls = public_members(profile);
    g_profile_type = reinterpret_cast<PyTypeObject*>(profile.ptr());
    g_profile_cls.set(py::reinterpret_borrow<py::object>(profile));
    g_flag_enum.set(make_profile_flag_enum(profile, "_ETaskPrfFlag",
                                           {{"bfNone", bfNone},
                                            {"bfFrozen", bfFrozen},
                                            {"bfDFreq", bfDFreq},
                                            {"bfMainXT", bfMainXT},
                                            {"bfSyncTask", bfSyncTask},
                                            {"bfRunPhase", bfRunPhase},
                                            {"bfIntqueue", bfIntqueue},
                                            {"bfExtQueue", bfExtQueue},
                                            {"bfSetupPhase", bfSetupPhase},
                                            {"bfPrivileged", bfPrivileged},
                                            {"bfTeardownPhase", bfTeardownPhase},
                                            {"bfBlockingExtQueue", bfBlockingExtQueue}}));
    profile.attr(mangle("_XTaskCfgBase", "__DEFAULT_CYCLIC_RPTS_MS").c_str()) = kDefaultFreqMS;
    profile.attr(mangle("_XTaskCfgBase", "__DEFAULT_CYCLIC_MPTS_MS").c_str()) = kDefaultMptMS;
    cls.def_init([](py::handle self) { init_profile(prf(self)); });
    cls.def("__str__", [](py::handle self) { return profile_text(prf(self)); });

    // Record, validity, defaults.
    ro(cls, "_isValid", [](XTaskCfgBase& p) { return py::bool_(p.valid()); });
    ro(cls, "_isFrozen", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfFrozen)); });
    // Task kind and alias.
    ro(cls, "_isMainTask", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfMainXT)); });
    rw(
        cls, "_isPrivilegedTask", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfPrivileged)); },
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfPrivileged, v); }, "bPrivileged_");
    rw(
        cls, "_isSyncTask", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfSyncTask)); }, &set_sync, "bSyncTask_");
    rw(
        cls, "_aliasName", [](XTaskCfgBase& p) { return p.an; }, &set_alias, "aliasName_");
    // Phases and queues.
    rw(
        cls, "_isRunPhaseEnabled", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfRunPhase)); },
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfRunPhase, v); }, "bEnableRun_");
    rw(
        cls, "_isSetupPhaseEnabled", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfSetupPhase)); },
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfSetupPhase, v); }, "bEnableSetup_");
    rw(
        cls, "_isTeardownPhaseEnabled", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfTeardownPhase)); },
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfTeardownPhase, v); }, "bEnableTeardown_");
    rw(
        cls, "_isExternalQueueEnabled", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfExtQueue)); }, &set_ext_queue,
        "bExternalQueue_");
    rw(
        cls, "_isExternalQueueBlocking", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfBlockingExtQueue)); },
        &set_blocking, "bBlockingExtQueue_");
    ro(cls, "_isInternalQueueEnabled", [](XTaskCfgBase&) { return py::bool_(false); });
    // Run-phase timing.
    ro(cls, "_isSingleCycleRunPhase", [](XTaskCfgBase& p) { return py::bool_(single_cycle(p)); });
    rw(cls, "_runPhaseFrequencyMS", &freq_of, &set_freq, "runPhaseFreqMS_");
    rw(
        cls, "_runPhaseMaxProcessingTimeMS", [](XTaskCfgBase& p) { return p.mpt; }, &set_mpt, "runPhaseMPTMS_");

    cls.def_static("_GetDefaultRunPhaseFreqMS", [] { return kDefaultFreqMS; });
    cls.def_static("_GetDefaultRunPhaseMaxProcTimeMS", [] { return kDefaultMptMS; });
    // The whole profile.
    cls.def(
        "_Freeze", [](py::handle self, py::handle check) { freeze(prf(self), truth(check)); },
        py::arg("bCheckMM_") = true);
    cls.def("_Clone", &clone_profile);
    cls.def(
        "_AssignProfile", [](py::handle self, py::handle rhs) { return assign_to_profile(self, rhs, nullptr); },
        py::arg("rhs_"));
    cls.def("_ToString", [](py::handle self) { return profile_text(prf(self)); });
    cls.def(
        "_SetMainXTask", [](py::handle self, py::handle v) { set_main(prf(self), v); }, py::arg("bMainXT_"));
    cls.def("_CleanUp", [](py::handle self) { clean_up_profile(prf(self)); });
    cls.def("_CheckFreezeState", [](py::handle self) { return check_freeze(prf(self)); });
    // Private queries and the record's fields, under the host's private names.
    ro(cls, mangle("_XTaskCfgBase", "__isValid").c_str(), [](XTaskCfgBase& p) { return py::bool_(p.valid()); });
    ro(cls, mangle("_XTaskCfgBase", "__isInvalid").c_str(), [](XTaskCfgBase& p) { return py::bool_(!p.valid()); });
    ro(cls, mangle("_XTaskCfgBase", "__isDefaultRunFreq").c_str(),
       [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfDFreq)); });
    ro(cls, mangle("_XTaskCfgBase", "__bm").c_str(),
       [](XTaskCfgBase& p) { return p.valid() ? g_flag_enum.get()(p.bm) : py::none(); });
    ro(cls, mangle("_XTaskCfgBase", "__an").c_str(), [](XTaskCfgBase& p) { return p.an; });
    ro(cls, mangle("_XTaskCfgBase", "__mpt").c_str(), [](XTaskCfgBase& p) { return p.mpt; });
    ro(cls, mangle("_XTaskCfgBase", "__f").c_str(), [](XTaskCfgBase& p) { return p.f; });
}

// ---------------------------------------------------------------------------------------
// The configuration.

/// The configuration's C++ part: read directly for an instance of the class or a subclass,
/// through the generic cast otherwise (which refuses a foreign object).
XTaskConfImpl& cfg(py::handle self) {
    if (g_config_cls && PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_config_cls.get().ptr())))
        if (auto* c = pyinternals::base_part_or_null<XTaskConfImpl>(self.ptr())) return *c;
    return self.cast<XTaskConfImpl&>();
}

/// The configuration's profile, kept alive for the call: `p` is null without one.
struct Held {
    py::object obj;
    XTaskCfgBase* p = nullptr;
    explicit Held(py::handle self) : obj(cfg(self).b) {
        if (!obj.is_none()) p = &prf(obj);
    }
};

// The configuration's properties have host-function getters (rv::def_getter): the engine reads
// them by name on every start, without the binding layer's argument dispatch.
template <class Cls, class Get>
void cfg_ro(Cls& cls, const char* name, Get get, py::object neutral) {
    def_getter(cls, name, entered([get, neutral](py::handle self) {
                   Held h(self);
                   return h.p ? py::object(get(*h.p)) : neutral;
               }));
}

/// A flag of the profile, read (false without a profile) and written as a truth value.
template <class Cls, class Set>
void cfg_flag(Cls& cls, const char* name, unsigned flag, Set set, const char* param) {
    def_getter(cls, name, entered([flag](py::handle self) -> py::object {
                   Held h(self);
                   return py::bool_(h.p && h.p->is_set(flag));
               }),
               py::cpp_function(entered([set](py::handle self, py::handle v) {
                                    const bool on = truth(v);
                                    Held h(self);
                                    if (h.p) set(*h.p, py::bool_(on));
                                }),
                                py::arg("self"), py::arg(param)));
}

/// A value of the profile, written unchanged.
template <class Cls, class Get, class Set>
void cfg_value(Cls& cls, const char* name, Get get, Set set, const char* param, py::object neutral) {
    def_getter(cls, name, entered([get, neutral](py::handle self) {
                   Held h(self);
                   return h.p ? py::object(get(*h.p)) : neutral;
               }),
               py::cpp_function(entered([set](py::handle self, py::handle v) {
                                    Held h(self);
                                    if (h.p) set(*h.p, v);
                                }),
                                py::arg("self"), py::arg(param)));
}

void bind_config(py::module_& m) {
    py::class_<XTaskConfImpl, ifxtaskapi::ITaskConfig> cls(m, "_XTaskConfImpl", neutral_state<XTaskConfImpl>());
    g_config_cls.set(py::reinterpret_borrow<py::object>(cls));
    g_config_types.push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()),
                              [](void* p) -> XTaskConfImpl* { return static_cast<XTaskConfImpl*>(p); }});
    auto pub = public_members(cls);
    pub.def_init([](py::handle self) { init_config(self); });
    pub.def("__str__", [](py::handle self) {
        py::object r = self.attr(NM("ToString"))();
        return PyUnicode_Check(r.ptr()) ? r : text_form(r);
    });
    const py::object F = py::bool_(false), N = py::none(), Z = py::int_(0);
    cfg_ro(
        cls, "isValid", [](XTaskCfgBase& p) { return py::bool_(p.valid()); }, F);
    cfg_ro(
        cls, "isFrozen", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfFrozen)); }, F);
    cfg_ro(
        cls, "isMainTask", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfMainXT)); }, F);
    cfg_flag(
        cls, "isPrivilegedTask", bfPrivileged,
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfPrivileged, v); }, "bPrivileged_");
    cfg_flag(cls, "isSyncTask", bfSyncTask, &set_sync, "bSyncTask_");
    cfg_value(
        cls, "aliasName", [](XTaskCfgBase& p) { return p.an; }, &set_alias, "aliasName_", N);
    cfg_ro(
        cls, "isRunPhaseEnabled", [](XTaskCfgBase& p) { return py::bool_(p.is_set(bfRunPhase)); }, F);
    cfg_flag(
        cls, "isSetupPhaseEnabled", bfSetupPhase,
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfSetupPhase, v); }, "bEnableSetup_");
    cfg_flag(
        cls, "isTeardownPhaseEnabled", bfTeardownPhase,
        [](XTaskCfgBase& p, py::handle v) { set_plain_flag(p, bfTeardownPhase, v); }, "bEnableTeardown_");
    cfg_ro(
        cls, "isInternalQueueEnabled", [](XTaskCfgBase&) { return py::bool_(false); }, F);
    cfg_flag(cls, "isExternalQueueEnabled", bfExtQueue, &set_ext_queue, "bExternalQueue_");
    cfg_flag(cls, "isExternalQueueBlocking", bfBlockingExtQueue, &set_blocking, "bBlockingExtQueue_");
    pub.def_static("GetDefaultRunPhaseFrequencyMS", [] { return kDefaultFreqMS; });
    pub.def_static("GetDefaultRunPhaseMaxProcessingTimeMS", [] { return kDefaultMptMS; });
    cfg_ro(
        cls, "isCyclicRunPhase", [](XTaskCfgBase& p) { return py::bool_(!single_cycle(p)); }, F);
    cfg_ro(
        cls, "isSingleCycleRunPhase", [](XTaskCfgBase& p) { return py::bool_(single_cycle(p)); }, F);
    cfg_value(cls, "runPhaseFrequencyMS", &freq_of, &set_freq, "runPhaseFreqMS_", Z);
    cfg_value(
        cls, "runPhaseMaxProcessingTimeMS", [](XTaskCfgBase& p) { return p.mpt; }, &set_mpt, "runPhaseMaxProcTimeMS_",
        Z);
    pub.def("ToString", &to_string);
    pub.def("CloneProfile", [](py::handle self) {
        Held h(self);
        return h.p ? clone_profile(h.obj) : py::none();
    });
    pub.def(
        "_AssignProfile", [](py::handle self, py::handle rhs) { return assign_profile(self, rhs); }, py::arg("rhs_"));
    pub.def("_Freeze", [](py::handle self) {
        Held h(self);
        if (h.p) freeze(*h.p, true);
    });
    pub.def("_CheckFreezeState", &check_freeze_state);
    pub.def("_SetMainXTask", &set_main_xtask, py::arg("bMainXT_"));
    pub.def("_CleanUp", &clean_up);
    pub.def_property_readonly(mangle("_XTaskConfImpl", "__isValid").c_str(),
                              [](py::handle self) { return !cfg(self).b.is_none(); });
    pub.def_property_readonly(mangle("_XTaskConfImpl", "__isInvalid").c_str(),
                              [](py::handle self) { return cfg(self).b.is_none(); });
    pub.def_property_readonly(mangle("_XTaskConfImpl", "__b").c_str(), [](py::handle self) { return cfg(self).b; });
}

/// compactName of a profile flag: the member name without its two-letter prefix (each part of a
/// combined value's name); None for a value without a name.
py::object flag_compact_name(py::handle self) {
    py::object name = getattr_or_none(self, NM("_name_"));
    if (name.is_none()) return name;
    py::list parts;
    for (py::handle part : name.attr("split")("|")) {
        PyObject* rest = PySequence_GetSlice(part.ptr(), 2, PY_SSIZE_T_MAX);
        if (!rest) throw py::error_already_set();
        parts.append(py::reinterpret_steal<py::object>(rest));
    }
    return py::str("|").attr("join")(parts);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// What the configuration extension calls.

void register_config_front(py::handle cls, py::object (*impl_of)(py::handle)) {
    cls.inc_ref();  // kept with its entry for the process's life
    g_fronts.push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), impl_of});
}

void register_config_class(py::handle cls, XTaskConfImpl* (*up)(void*)) {
    cls.inc_ref();  // kept with its entry for the process's life
    g_config_types.push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), up});
}

py::handle config_class() { return loaded(g_config_cls, "xtaskconfimpl"); }
py::handle task_config_interface() { return loaded(g_itaskcfg, "xtaskconfimpl"); }

void init_config(py::handle self) { cfg(self).b = g_profile_cls.get()(); }

py::object assign_profile(py::handle self, py::handle rhs, const std::function<void()>& before_freeze) {
    Held h(self);
    return h.p ? assign_to_profile(h.obj, rhs, before_freeze) : py::none();
}

py::object clone_config(py::handle self) {
    Held h(self);
    if (!h.p || !h.p->valid()) return py::none();  // (the profile's clone would be a default one)
    py::object n = g_config_cls.get()();
    cfg(n).b = clone_profile(h.obj);
    return n;
}

void clean_up(py::handle self) {
    Held h(self);
    if (h.p) clean_up_profile(*h.p);
}

py::object to_string(py::handle self) {
    Held h(self);
    return h.p ? profile_text(*h.p) : py::none();
}

bool check_freeze_state(py::handle self) {
    Held h(self);
    return h.p && check_freeze(*h.p);
}

void set_main_xtask(py::handle self, py::handle main) {
    Held h(self);
    if (h.p) set_main(*h.p, main);
}

bool is_valid(py::handle self) {
    Held h(self);
    return h.p && h.p->valid();
}

int exact_flag(py::handle conf, ConfigFlag flag) {
    rv::assert_gil_held();
    const uint64_t need = rv::NativeMembers::bit(static_cast<int>(flag));
    const ConfigType* own = own_config_type(Py_TYPE(conf.ptr()));
    if (!own || !g_config_members.keeps(conf, need)) return -1;
    // The instance's class is the registered one, bound with the type `up` steps from.
    void* v = pyinternals::simple_value(conf.ptr());
    if (!v) return -1;
    // The profile is read borrowed: nothing below runs Python code or drops a reference.
    const py::handle b = own->up(v)->b;
    if (b.is_none()) return 0;  // every flag reads false without a profile
    const XTaskCfgBase& p = prf(b);
    switch (flag) {
        case ConfigFlag::kExternalQueue:
            return p.is_set(bfExtQueue);
        case ConfigFlag::kValid:
            return p.valid();
        case ConfigFlag::kMainTask:
            return p.is_set(bfMainXT);
        case ConfigFlag::kInternalQueue:
            return 0;
        case ConfigFlag::kBlockingExternalQueue:
            return p.is_set(bfBlockingExtQueue);
        case ConfigFlag::kRunPhase:
            return p.is_set(bfRunPhase);
        case ConfigFlag::kSetupPhase:
            return p.is_set(bfSetupPhase);
        case ConfigFlag::kTeardownPhase:
            return p.is_set(bfTeardownPhase);
    }
    return -1;
}

int exact_ext_queue_enabled(py::handle conf) {
    rv::assert_gil_held();
    return exact_flag(conf, ConfigFlag::kExternalQueue);
}

bool is_main_task(py::handle self) {
    Held h(self);
    return h.p && h.p->is_set(bfMainXT);
}

py::object make_profile_flag_enum(py::handle scope, const char* name,
                                  std::initializer_list<std::pair<const char*, long long>> members) {
    ClassBuilder b(scope, name, host("enum", "IntFlag"));
    for (const auto& [n, v] : members) b.member(n, v);
    auto pub = public_members(b);
    pub.def_property_readonly("compactName", &flag_compact_name);
    pub.def_static(
        "AddTaskPrfFlag", [](py::handle bm, py::handle bf) { return g_add.get()(bm, bf); }, py::arg("tprfBM_"),
        py::arg("tprfBF_"));
    pub.def_static(
        "RemoveTaskPrfFlag", [](py::handle bm, py::handle bf) { return g_remove.get()(bm, bf); }, py::arg("tprfBM_"),
        py::arg("tprfBF_"));
    pub.def_static(
        "IsTaskPrfFlagSet", [](py::handle bm, py::handle bf) { return g_isset.get()(bm, bf); }, py::arg("tprfBM_"),
        py::arg("tprfBF_"));
    return b.unique().finish();
}

RV_MODULE(m) {
    g_itaskcfg.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi").attr("_ITaskConfig"));
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::object bitmask = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_EBitMask");
    g_add.set(bitmask.attr("AddEnumBitFlag"));
    g_remove.set(bitmask.attr("RemoveEnumBitFlag"));
    g_isset.set(bitmask.attr("IsEnumBitFlagSet"));
    g_alias_check.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit")
                          .attr("_TaskKit")
                          .attr("IsValidAliasName"));
    bind_profile(m);
    bind_config(m);
    g_config_members.bind(g_config_cls.get());
}

}  // namespace rv::xtaskconfimpl
