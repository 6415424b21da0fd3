// Runnable core: the execution-unit facade (_AbsFwXUnit), the execution plan
// (_RunnableExecutionPlan), the executor table (_RunnableExecutorTable) and the runnable API
// executor (_RunnableApiExecutor), which calls one callback of a runnable as its tag
// prescribes and evaluates the answer.
#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"

namespace rv::runnablecore::internal {
namespace {

namespace bt2 = basetypes2;
using bt2::AbsSlotsObject;

// The members the runnable core's paths would otherwise call by name. A plan's and a table's C++
// path reads only what the member reads, so a subclass that keeps the member takes it too; an
// executor's runs its other internals directly: for the class itself only.
NativeMembers g_plan_members("_RunnableExecutionPlan", {"_RunnableExecutionPlan__IsIncludingExecStep"});
NativeMembers g_table_members("_RunnableExecutorTable", {"_GetApiExecutor"});
// The enumerators are positions in g_executor_members' name list and feed NativeMembers::bit, so
// both must keep the same order. If the names were swapped, own_executor would still ask for both,
// but execute would test the wrong member.
enum ExecutorMember { kExecute, kSetExecutorParams };
NativeMembers g_executor_members("_RunnableApiExecutor", {"_Execute", "_SetExecutorParams"},
                                 NativeMembers::Classes::exact);
// Bit 0 stands for the first name in the plan's member list. A name put in front of it would shift
// the bit, as it would for the table's list below.
constexpr uint64_t kIsIncludingExecStep = NativeMembers::bit(0);
constexpr uint64_t kGetApiExecutor = NativeMembers::bit(0);

}  // namespace

// ---------------------------------------------------------------------------------------
// Execution-unit facade: every member reads or calls a hook of the unit by name.

void bind_xunit(py::module_& m) {
    py::class_<AbsFwXUnit, ifxtaskapi::IXUnit> cls(m, "_AbsFwXUnit", neutral_state<AbsFwXUnit>());
    // Python's __init__ of this class hands the same instance on to the __init__ of the class held
    // in g_ixunit.
    def_init(cls, [](py::handle self) { g_ixunit.get().attr("__init__")(self); });
    g_xunit.set(cls);
    static const char* const kPlain[][2] = {{"isAttachedToFW", "_isAttachedToFW"},
                                            {"isStarted", "_isStarted"},
                                            {"isPendingRun", "_isPendingRun"},
                                            {"isRunning", "_isRunning"},
                                            {"isDone", "_isDone"},
                                            {"isCanceled", "_isCanceled"},
                                            {"isFailed", "_isFailed"},
                                            {"isStopping", "_isStopping"},
                                            {"isCanceling", "_isCanceling"},
                                            {"isAborting", "_isAborting"},
                                            {"isTerminated", "_isTerminated"},
                                            {"taskUID", "_taskUID"},
                                            {"taskName", "_taskName"},
                                            {"taskConfig", "_taskConfig"}};
    for (auto& p : kPlain) {
        // PyUnicode_InternFromString returns a new reference, hence the steal. The getter captures
        // the name by value and so keeps it alive. The hook is looked up on the instance at each
        // read, so a subclass that overrides, say, _isRunning changes isRunning too.
        py::object hook = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p[1]));
        cls.def_property_readonly(p[0], [hook](py::handle self) { return self.attr(hook); });
    }
    cls.def_property_readonly("isDetachedFromFW", [](py::handle self) { return !is(self, NM("_isAttachedToFW")); })
        .def_property_readonly("isTerminating",
                               [](py::handle self) {
                                   // Works like Python's "or": a truthy _isStopping is returned as
                                   // it is and _isAborting is not read. Otherwise the result is
                                   // whatever _isAborting gives, which need not be a bool.
                                   py::object s = self.attr(NM("_isStopping"));
                                   return truth(s) ? s : self.attr(NM("_isAborting"));
                               })
        .def("Start", [](py::handle self, py::args args_,
                         py::kwargs kwargs_) { return self.attr(NM("_Start"))(*args_, **kwargs_); })
        .def("Stop",
             [](py::handle self) {
                 // Stop and Cancel go through the same _Stop hook and differ in bCancel_ alone, so
                 // a unit that overrides _Stop has to handle both cases.
                 return self.attr(NM("_Stop"))(py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
             })
        .def("Cancel",
             [](py::handle self) {
                 return self.attr(NM("_Stop"))(py::arg("bCancel_") = true, py::arg("bCleanupDriver_") = true);
             })
        .def(
            "Join",
            [](py::handle self, py::handle timeout_) { return self.attr(NM("_Join"))(py::arg("timeout_") = timeout_); },
            py::arg("timeout_") = py::none())
        .def("SelfCheck", [](py::handle self) { return self.attr(NM("_SelfCheck"))(); });
}

// ---------------------------------------------------------------------------------------
// Execution plan

bool plan_includes(const Plan& p, py::handle step) {
    // A cleaned-up plan (ds is None) includes nothing, and a key that is not an execution step
    // answers false instead of raising.
    if (p.ds.is_none() || !isinst(step, g_step)) return false;
    PyObject* v = PyDict_GetItemWithError(p.ds.ptr(), step.ptr());
    // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup. The
    // error indicator tells them apart, so a raising hash or comparison is passed on rather than
    // read as "not included".
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // Being a key is not enough, the mapped value decides: a step mapped to False counts as not
    // included, just like an absent one.
    return truth(v);
}

bool plan_has(const AbsRunnable& r, py::handle step) {
    if (r.xp.is_none()) return false;
    // The direct read is taken while the plan's class still has the original member. A subclass
    // that overrides it is asked by name below, so both routes must keep giving the same answer
    // for an unchanged plan.
    if (const Plan* p = g_plan_members.native<Plan>(r.xp, kIsIncludingExecStep)) return plan_includes(*p, step);
    static const Kept kIncluding = Kept::interned("_RunnableExecutionPlan__IsIncludingExecStep");
    return truth(r.xp.attr(kIncluding.get())(step));
}

/// The C++ part of a plan, table or executor: read directly where its table finds it in the
/// simple layout, any other through the cast.
template <class T>
T& part_of(py::handle self, NativeMembers& members) {
    // The mask 0 asks for none of the listed members, since here just the location of the C++ part
    // matters and not whether a method was overridden.
    if (T* p = members.native<T>(self, 0)) return *p;
    return self.cast<T&>();
}

// Shared by Python's __init__ and make_plan. The plan keeps a reference to the dict it is given,
// not a copy: later changes by the caller show in the plan, and plan_clean_up empties that same
// dict.
void plan_init(py::handle self, py::object dictSteps_) {
    part_of<Plan>(self, g_plan_members).ds = std::move(dictSteps_);
    bt2::init_root(self);
}

py::object make_plan(py::object dictSteps) {
    py::object plan = pyinternals::allocate(g_plan);
    plan_init(plan, std::move(dictSteps));
    return plan;
}

void plan_clean_up(py::handle self) {
    Plan& p = part_of<Plan>(self, g_plan_members);
    if (p.ds.is_none()) return;
    // The field is set to None before the dict is cleared, because clearing can run Python
    // destructors that come back to this plan; they then find it already cleaned. The move leaves
    // a null handle behind, which is_none() would not recognise, so the None has to be stored
    // explicitly.
    py::object d = std::move(p.ds);
    p.ds = py::none();
    d.attr(NM("clear"))();
}

void bind_plan(py::handle scope) {
    auto cls = bt2::object_class<Plan, AbsSlotsObject>(scope, "_RunnableExecutionPlan");
    def_init(cls, &plan_init, py::arg("dictSteps_"));
    for (const char* step : taskkit::kRblExecStepNames) {
        // Skips the first character of the step's name: a member called eAbc would give the
        // property _isIncludingAbc. The getter looks the member up in the step enumeration at each
        // read.
        std::string prop = std::string("_isIncluding") + (step + 1);
        py::object member_name = py::str(step);
        cls.def_property_readonly(
            prop.c_str(), [member_name](const Plan& p) { return plan_includes(p, g_step.get().attr(member_name)); });
    }
    cls.def(
           mangle("_RunnableExecutionPlan", "__IsIncludingExecStep").c_str(),
           [](const Plan& p, py::handle eExecStepID_) { return plan_includes(p, eExecStepID_); },
           py::arg("eExecStepID_"))
        .def("_ToString", [](const Plan& p) -> py::object {
            if (p.ds.is_none()) return py::none();
            py::object res = basetypes::common_defines().attr("_STR_EMPTY");
            // In release mode the text is returned before a single step is added. Otherwise the
            // steps with a truthy value are appended in the dict's order.
            if (truth(logfront::is_release_mode_enabled())) return res;
            py::object fmt = text(tid::eMisc_Shared_FmtStr_032);
            for (auto kv : p.ds.cast<py::dict>())
                if (truth(kv.second)) res = res + fmt.attr("format")(compact_name(kv.first));
            return res;
        });
    g_plan.set(cls);
    def_noargs<&plan_clean_up>(cls, "_CleanUp");
    g_plan_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Executor table

struct Table : AbsSlotsObject {
    py::object dx = py::none();
};

/// _GetApiExecutor's body: the executor of callback tag `fid`, none when the table has none.
py::object table_entry(const Table& t, py::handle fid) {
    // A cleaned-up table, a key that is not a callback tag and a tag without an entry all give
    // None, so a caller cannot tell these cases apart.
    if (t.dx.is_none() || !isinst(fid, g_tag)) return py::none();
    PyObject* v = PyDict_GetItemWithError(t.dx.ptr(), fid.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    // The dict lookup returns a borrowed reference. Taking a new one keeps the executor alive for
    // the caller even if the table is cleared meanwhile.
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

py::object table_executor(py::handle table, py::handle tag) {
    static const Kept kGet = Kept::interned("_GetApiExecutor");
    // Same split as in plan_has: the C++ lookup for tables that keep the original _GetApiExecutor,
    // a call by name for those that override it.
    if (const Table* t = g_table_members.native<Table>(table, kGetApiExecutor)) return table_entry(*t, tag);
    return py::reinterpret_borrow<py::object>(table).attr(kGet.get())(tag);
}

void table_init(py::handle self, py::object dictExecutors_) {
    part_of<Table>(self, g_table_members).dx = std::move(dictExecutors_);
    bt2::init_root(self);
}

py::object make_table(py::object dictExecutors) {
    py::object table = pyinternals::allocate(g_table);
    table_init(table, std::move(dictExecutors));
    return table;
}

void table_clean_up(py::handle self) {
    Table& t = part_of<Table>(self, g_table_members);
    if (t.dx.is_none()) return;
    py::object d = t.dx;
    // The executors are cleaned up before the dict is cleared, as clearing drops the table's
    // references to them. Unlike in the plan, dx stays set until the end, so a lookup made during
    // an executor's clean-up still reaches the dict.
    for (auto kv : d.cast<py::dict>()) kv.second.attr(NM("CleanUp"))();
    d.attr(NM("clear"))();
    t.dx = py::none();
}

void bind_table(py::handle scope) {
    auto cls = bt2::object_class<Table, AbsSlotsObject>(scope, "_RunnableExecutorTable");
    def_init(cls, &table_init, py::arg("dictExecutors_"));
    cls.def("_GetApiExecutor", &table_entry, py::arg("fid_"));
    g_table.set(cls);
    def_noargs<&table_clean_up>(cls, "_CleanUp");
    g_table_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Runnable API executor (construction and clean-up; the execution comes with the run loop)

struct Executor : AbsSlotsObject {
    // r is the runnable, er the last converted answer, ag the API guide, af the bound callback and
    // fid its tag. bTD tells that tear-down was already called, xph is the phase set during the
    // call, xh the exception handler. p1, p2, aa and ak are the parameters of the next call. A
    // None fid marks an executor that must not run.
    py::object r = py::none(), er = py::none(), ag = py::none(), af = py::none(), fid = py::none(),
               bTD = py::bool_(false), xph = py::none(), xh = py::none(), p1 = py::none(), p2 = py::none(),
               aa = py::none(), ak = py::none();
    /// The value of the callback tag `fid` (set with it; -1 while `fid` is none).
    long long tag = -1;
    // Used by both clean-up and construction. It leaves bTD at None rather than False, so
    // executor_init has to set it again afterwards.
    void clear() {
        r = er = aa = af = ag = ak = p1 = p2 = xh = fid = xph = py::none();
        bTD = py::none();
        tag = -1;
    }
};

namespace {

/// The executor's C++ part: the class's own instances without the generic cast (every step asks).
Executor& X(py::handle self) { return part_of<Executor>(self, g_executor_members); }

/// The guide's accessor of the callback of each runnable-execution tag, by bit index.
const char* const kGuideSlots[] = {"runExecutable",     "setUpRunnable",    "tearDownRunnable",
                                   "procInternalMsg",   "procExternalMsg",  "procInternalQueue",
                                   "procExternalQueue", "onTimeoutExpired", "onRunProgressNotification"};

void executor_init(py::handle self, py::handle bUtRbl_, py::handle apiGuide_, py::handle fid_, py::handle xcpHdlr_) {
    bt2::init_root(self);
    Executor& x = X(self);
    x.clear();
    x.bTD = py::bool_(false);
    x.ag = py::reinterpret_borrow<py::object>(apiGuide_);
    x.xh = py::reinterpret_borrow<py::object>(xcpHdlr_);
    x.fid = py::reinterpret_borrow<py::object>(fid_);
    // A refused argument ends construction here: the code is reported and the object cleaned up.
    // The callback, phase, runnable and tag value are stored only after all checks have passed.
    auto fail = [&](ec::Code code) {
        report(code);
        bt2::clean_up(self);
    };
    if (!isinst(fid_, g_tag)) return fail(ec::VFE_00135);
    if (xcpHdlr_.is_none()) return fail(ec::VFE_00136);
    if (!isinst(apiGuide_, g_guide)) return fail(ec::VFE_00137);
    py::object rbl = get(apiGuide_, NM("_runnable"));
    if (!isinst(rbl, g_rbl)) return fail(ec::VFE_00138);
    // The tag must have exactly one of the bits 0 to 8 set. The value 16 equals 1 << 4 and gives
    // bit 4, procExternalMsg; 24 has two bits and 512 lies above the range, so both leave bit at
    // -1 and are refused.
    const long long v = int_value(fid_);
    int bit = -1;
    for (int i = 0; i < 9; ++i)
        if (v == (1LL << i)) bit = i;
    if (bit < 0) return fail(ec::VFE_00139);
    // The bit indexes kGuideSlots, whose order must match the shifts in executor_call: entry 2 is
    // tearDownRunnable and kTearDown is 1 << 2. Reordering one without the other would call a
    // callback with another one's arguments.
    py::object cb = get(apiGuide_, py::str(kGuideSlots[bit]));
    if (cb.is_none()) return fail(ec::VFE_00147);
    x.af = cb;
    // The phase is worked out once here and reused by each run, so bUtRbl_ itself need not be
    // kept.
    x.xph = py::reinterpret_borrow<py::object>(fid_).attr(NM("MapToTaskExecutionPhaseID"))(bUtRbl_);
    x.r = rbl;
    x.tag = v;
}

py::object executor_execute(py::handle self);
py::object run_executor(Executor& x);
py::object executor_text(py::handle self);
void executor_params(Executor& x, py::object p1, py::object p2, py::object aa, py::object ak);

void executor_clean_up(py::handle self) { X(self).clear(); }

void bind_executor_class(py::module_& m) {
    auto cls = bt2::object_class<Executor, AbsSlotsObject>(m, "_RunnableApiExecutor");
    def_init(cls, &executor_init, py::arg("bUtRbl_"), py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));
    const py::object N = py::none();
    def_noargs<&executor_clean_up>(cls, "_CleanUp");
    cls.def("_ToString", &executor_text)
        .def(
            "_SetExecutorParams",
            [](py::handle self, py::object p1, py::object p2, py::object aa, py::object ak) {
                executor_params(X(self), std::move(p1), std::move(p2), std::move(aa), std::move(ak));
            },
            py::arg("param1_") = N, py::arg("param2_") = N, py::arg("args_") = N, py::arg("kwargs_") = N)
        .def("_Execute", &executor_execute)
        .def(
            mangle("_RunnableApiExecutor", "__HandleXcp").c_str(),
            [](const Executor& x, py::handle xcp_) { return x.xh(xcp_); }, py::arg("xcp_"));
    g_executor.set(cls);
    g_executor_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Runnable API executor: the call

void executor_params(Executor& x, py::object p1, py::object p2, py::object aa, py::object ak) {
    // Without a tag the parameters are dropped silently, so a cleaned-up executor does not hold on
    // to new objects.
    if (x.fid.is_none()) return;
    x.p1 = std::move(p1);
    x.p2 = std::move(p2);
    x.aa = std::move(aa);
    x.ak = std::move(ak);
}

/// Sets a parameter field to None (nothing to do where it holds None).
inline void clear_param(py::object& field) {
    if (!field.is_none()) field = py::none();
}

// Null until set_own_message_call installs a function; until then messages go through call_app.
std::atomic<OwnMessageCall> g_own_message_call{nullptr};

/// Calls the bound callback as its tag prescribes; none when a parameter check refused the
/// call (reported).
py::object executor_call(Executor& x) {
    const long long tag = x.tag;
    // Calls with the start arguments found in the runnable's xc, where None stands for no
    // arguments. A runnable whose t answers isXTaskRunnable gets its callback called without any.
    auto start_args = [&]() -> py::object {
        const AbsRunnable& r = R(x.r);
        if (!r.t.is_none() && is(r.t, NM("isXTaskRunnable"))) return call_app(x.af);
        py::object a = get(r.xc, NM("args")), k = get(r.xc, NM("kwargs"));
        py::tuple args = a.is_none() ? py::tuple() : py::tuple(a);
        py::dict kwargs = k.is_none() ? py::dict() : py::dict(k);
        return call_app(x.af, args, kwargs);
    };
    const long long kSetUp = 1 << 1, kTearDown = 1 << 2, kIntMsg = 1 << 3, kExtMsg = 1 << 4, kTimer = 1 << 7,
                    kProgress = 1 << 8;
    if (tag == kSetUp) return start_args();
    if (tag == kTimer) {
        // All three are required, and an empty tuple or dict passes while None does not.
        // set_own_executor_params resets aa and ak to None, so a timer call needs its parameters
        // set through _SetExecutorParams.
        if (x.p1.is_none() || x.aa.is_none() || x.ak.is_none()) {
            report(ec::VFE_00142);
            return py::none();
        }
        // The first parameter goes in front of the extra ones: p1 = t with aa = (1, 2) calls the
        // callback as (t, 1, 2).
        py::tuple args = py::make_tuple(x.p1) + py::tuple(x.aa);
        py::dict kwargs(x.ak);
        return call_app(x.af, args, kwargs);
    }
    if (tag == kIntMsg || tag == kExtMsg) {
        if (x.p1.is_none()) {
            report(ec::VFE_00143);
            return py::none();
        }
        // The second parameter is optional, but if given it must be a g_corecallable instance that
        // reports itself valid.
        if (!x.p2.is_none() && !(isinst(x.p2, g_corecallable) && is(x.p2, NM("isValid")))) {
            report(ec::VFE_00144);
            return py::none();
        }
        // A runnable class's own message entry runs its body here (it calls the application's
        // callback through call_app itself); any other callback is application code.
        py::object out;
        // The installed function answers true when it has handled the call and put the result in
        // out; on false the ordinary call below is made. The acquire load pairs with the release
        // store in set_own_message_call.
        if (OwnMessageCall own = g_own_message_call.load(std::memory_order_acquire); own && own(x.af, x.p1, x.p2, out))
            return out;
        return call_app(x.af, x.p1, x.p2, nullptr);
    }
    if (tag == kProgress) {
        if (x.p1.is_none()) {
            report(ec::VFE_00145);
            return py::none();
        }
        return call_app(x.af, py::make_tuple(x.p1));
    }
    if (tag == kTearDown) {
        // Tear-down is called at most once per construction. The flag is set before the call, so a
        // repeated run gets the stop command even if the first one raised or is still in progress.
        if (truth(x.bTD)) return cmd(kStop);
        x.bTD = py::bool_(true);
        return call_app(x.af);
    }
    // Reached by the remaining tags 1, 32 and 64: runExecutable and the two queue callbacks.
    return start_args();
}

/// Whether a self-check result is not OK: a member of the result enumeration by its value
/// (what its _isScrNOK answers), anything else by name; None is not.
bool scr_nok(py::handle scr) {
    if (scr.is_none()) return false;
    if (Py_TYPE(scr.ptr()) == reinterpret_cast<PyTypeObject*>(g_scr.ptr())) {
        // eScrNA and eScrOK, the answers of nearly every step, known by their identity (the
        // members are kept)
        static PyObject* const na = kept_member(g_scr.get(), "eScrNA", false).ptr();
        static PyObject* const ok = kept_member(g_scr.get(), "eScrOK", false).ptr();
        // The two identity tests spare the usual answers the conversion to an integer. Other
        // members count as not OK when their value is above 1.
        return scr.ptr() != na && scr.ptr() != ok && int_value(scr) > 1;
    }
    return is(scr, NM("_isScrNOK"));
}

/// The phase eFwHandling that every callback ends in (the member kept_member keeps for the
/// process's life), found once per enumeration.
py::handle fw_handling_phase() {
    static PyObject* enm = nullptr;
    static PyObject* member = nullptr;
    // The lookup is repeated if g_xphase comes to hold another enumeration. enm is stored after
    // member, so a lookup that throws is tried again at the next call.
    if (enm != g_xphase.get().ptr()) {
        member = kept_member(g_xphase.get(), "eFwHandling", false).ptr();
        enm = g_xphase.get().ptr();
    }
    return member;
}

py::object executor_execute(py::handle self) { return run_executor(X(self)); }

/// _Execute's body. The caller holds the executor for the whole call (its part lives in the object).
py::object run_executor(Executor& x) {
    // clear() resets er together with fid, so a cleaned-up executor answers None here and calls
    // nothing.
    if (x.fid.is_none()) return x.er;
    // A local reference, because the callback may clean up this executor and so reset x.r while
    // the runnable is still needed below.
    py::object rbl = x.r;
    py::object res = py::none();
    std::optional<py::error_already_set> escaped;
    guarded(
        [&] {
            set_xphase(rbl, x.xph);
            res = executor_call(x);
            // A member of either command enumeration is known by its type (what the tests find first).
            const bool cmd_type = Py_TYPE(res.ptr()) == reinterpret_cast<PyTypeObject*>(g_pub_xcmd.ptr()) ||
                                  Py_TYPE(res.ptr()) == reinterpret_cast<PyTypeObject*>(g_xcmd.ptr());
            // None, a bool and members of both command enumerations are accepted. A callback
            // returning the integer 1 is logged as an error and treated as a stop, whereas True
            // passes.
            if (!res.is_none() && !PyBool_Check(res.ptr()) && !cmd_type && !isinst(res, g_xcmd) &&
                !isinst(res, g_pub_xcmd)) {
                py::object ctx = compact_name(get_context(R(rbl)));
                logfront::log_error_ec(
                    coreerrorcodes::code(ec::UE_00259),
                    text(tid::eMisc_Shared_BAD_XCMD_RETURN_TYPE)
                        .attr("format")(py::type::handle_of(res).attr("__name__"), basekit::de_capitalize(ctx)));
                res = cmd(kStop);
            }
            // The phase is switched back before the self-check. If that check is not OK, the
            // callback's answer is discarded and replaced by the command that matches the
            // runnable's state.
            const bool nok = scr_nok(set_xphase_then_self_check(rbl, fw_handling_phase()));
            if (nok) res = map_state_cmd(rbl);
            py::object guide = x.ag;
            py::object recorded = taskkit::rbl_guide_set_get_returned(guide, res, true);
            // An empty handle means the direct route did not apply, and the guide's method is then
            // called by name. Either way the value handed back by the recording replaces the
            // callback's answer.
            res = recorded ? std::move(recorded) : guide.attr(NM("_SetGetReturnedExecCmd"))(res);
            // With nok set, an abort comes from the runnable's state and not from the callback, so
            // no new failure condition is set. Otherwise the condition is set first, and then the
            // failure notification is checked.
            if (!nok && cmd_is(res, kAbort)) {  // the task fails by the callback's answer
                rbl.attr(NM("_SetTaskCondition"))(state_member(taskcondition::kFailedByXCmdReturn));
                rbl.attr(NM("_CheckNotifyLcFailure"))();
            }
        },
        [&](py::error_already_set& e) {
            // An exception skips the rest of the first block, from the phase switch to the
            // recording if the callback itself raised. The handler's answer becomes the result
            // instead.
            res = py::none();
            try {
                py::object handler = x.xh;
                res = handler(for_handling(e));
            } catch (py::error_already_set& inner) {
                // An exception from the handler is held back until er has been updated, then
                // thrown on. In that case er comes from None rather than from an earlier run.
                escaped.emplace(std::move(inner));
            }
        });
    x.er = converted_cmd(std::move(res));
    if (escaped) throw std::move(*escaped);
    // The parameters serve one call and are released so their objects do not live until the next.
    // p2 is kept, since set_own_executor_params compares against it. After an escaped exception
    // this point is not reached and all of them stay set.
    clear_param(x.ak);
    clear_param(x.aa);
    clear_param(x.p1);
    return x.er;
}

py::object executor_text(py::handle self) {
    Executor& x = X(self);
    if (x.fid.is_none()) return py::none();
    return text(tid::eMisc_Shared_FmtStr_002)
        .attr("format")(class_name(self), runnable_name(x.r), get(x.fid, NM("functionName")));
}

}  // namespace

// Null unless xtor is of the exact class with both members unchanged; callers then need execute
// and set_executor_params. The pointer refers into the Python object, so xtor must be kept alive
// while it is used.
Executor* own_executor(py::handle xtor) {
    return g_executor_members.native<Executor>(xtor,
                                               NativeMembers::bit(kExecute) | NativeMembers::bit(kSetExecutorParams));
}

py::object execute_own(Executor& x) { return run_executor(x); }

void set_own_executor_params(Executor& x, py::handle p1, py::handle p2) {
    // executor_params(x, p1, p2, None, None), storing None only where another value is held
    if (x.fid.is_none()) return;
    x.p1 = py::reinterpret_borrow<py::object>(p1);
    if (x.p2.ptr() != p2.ptr()) x.p2 = py::reinterpret_borrow<py::object>(p2);  // (mostly None, as before)
    clear_param(x.aa);
    clear_param(x.ak);
}

// Checks _Execute alone, so an executor with a replaced _SetExecutorParams can still run directly
// here.
py::object execute(py::handle xtor) {
    if (Executor* x = g_executor_members.native<Executor>(xtor, NativeMembers::bit(kExecute))) return run_executor(*x);
    return py::reinterpret_borrow<py::object>(xtor).attr(NM("_Execute"))();
}

void set_executor_params(py::handle xtor, py::handle p1, py::handle p2) {
    if (Executor* x = g_executor_members.native<Executor>(xtor, NativeMembers::bit(kSetExecutorParams)))
        return set_own_executor_params(*x, p1, p2);
    static const Kept kKw(py::make_tuple("param1_", "param2_"));
    PyObject* args[] = {p1.ptr(), p2.ptr()};
    py::object f = py::reinterpret_borrow<py::object>(xtor).attr(NM("_SetExecutorParams"));
    // Zero positional arguments: both values are passed by the names in kKw. args_ and kwargs_
    // fall back to their None defaults, which matches what the direct route stores.
    PyObject* r = PyObject_Vectorcall(f.ptr(), args, 0, kKw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

py::object make_executor(py::handle bUtRbl, py::handle apiGuide, py::handle fid, py::handle xcpHdlr) {
    py::object xtor = pyinternals::allocate(g_executor);
    // The outcome is not looked at: where executor_init reports a refused argument and returns,
    // the caller still receives the object.
    executor_init(xtor, bUtRbl, apiGuide, fid, xcpHdlr);
    return xtor;
}

void bind_executor(py::module_& m) { bind_executor_class(m); }

}  // namespace rv::runnablecore::internal

namespace rv::runnablecore {

// The release store makes whatever was set up before this call visible to a thread that loads the
// pointer. Passing null returns message calls to call_app.
void set_own_message_call(OwnMessageCall fn) { internal::g_own_message_call.store(fn, std::memory_order_release); }

}  // namespace rv::runnablecore
