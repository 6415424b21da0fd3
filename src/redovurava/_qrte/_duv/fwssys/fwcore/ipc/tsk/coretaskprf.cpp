// Task profile: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf.
// _CoreTaskProfile holds what a framework task is built from: its runnable, name, rights,
// queues (created by the profile), start delay, an enclosed host thread and the runnable's
// arguments. Filled once at construction through the class's handler table, then frozen.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskprf.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::coretaskprf {
namespace {

/// The profile's queries (in the order of Query) and its freeze, answered and run in C++. They
/// read the profile's other internals directly: the exact class only.
constexpr int kFreeze = static_cast<int>(Query::kExternalQueue) + 1;
// The position of a name here is both its bit in keeps() and its index in name(), so the list has
// to follow Query entry for entry. "Freeze" sits one past the last query, at index 13 after the
// thirteen query names, which is the value kFreeze must have. A new query goes in before it, at
// the same place in both lists.
NativeMembers g_members("_CoreTaskProfile",
                        {"isValid", "isFrozen", "runnable", "dtaskName", "taskRightsMask", "enclosedPyThread",
                         "isEnclosingPyThread", "isEnclosingStartupThread", "isAutoStartEnclHThrdEnabled",
                         "isExternalQueueEnabled", "isInternalQueueEnabled", "internalQueue", "externalQueue",
                         "Freeze"},
                        NativeMembers::Classes::exact);

using basetypes2::AbsFwProfile;

constexpr const char* kClassName = "_CoreTaskProfile";
namespace pk = basetypes2::profile_kit;
using namespace basetypes2::profile_kit;  // the profile kit: status, map and shared checks

/// Classes of other modules, kept at load.
Kept g_base, g_kind_task, g_res_flag, g_pythread, g_taskkit, g_runnable, g_queue;
/// The handler list of the class: built and registered once, at load.
pk::HandlerList g_handlers(kClassName);
Kept g_cls;  // _CoreTaskProfile

// Keys of the profile's value map, shared by the setters, the queries and the handler table. They
// are empty until keep_attribute_keys fills them at load, so no profile can be built before that.
struct Keys {
    Kept args, kwargs, tid, name, rights, encl, autostart;                                     // the base's
    Kept timer, runnable, extq, intq, timer_profile, rmask, xq_size, delayed, blocking, tres;  // own
};
Keys g_keys;

/// _CoreTaskProfile: no state of its own beyond the profile base's.
struct CoreTaskProfile : AbsFwProfile {};

/// Whether the runnable is that of an application task (false without a runnable type).
bool is_xtask_rbl(py::handle rbl) {
    static const Kept kType = Kept::interned("_rblType");
    // An object without the attribute reads as none here, so a value that is no runnable at all
    // gives false instead of an attribute error.
    py::object t = getattr_or_none(rbl, kType.get());
    return !t.is_none() && truth(t.attr(NM("isXTaskRunnable")));
}

/// The task configuration of an application task's runnable, or none when its agent or its
/// configuration is missing.
py::object xtask_config(py::handle rbl) {
    py::object agent = rbl.attr(NM("_utAgent"));
    // A missing agent is passed on as none, so callers need one none test for both a missing agent
    // and a missing configuration.
    return agent.is_none() ? agent : py::object(agent.attr(NM("taskConfig")));
}

// Gate shared by both setters. It passes a profile whose status is still kNone, which means a
// profile takes its runnable once; a later attempt is reported under a code that tells frozen,
// valid and other states apart. It stores nothing, and of the status it changes just one case: a
// valid profile becomes invalid.
bool validate_runnable(py::handle self, py::handle rbl, py::handle delayed, py::handle encl) {
    if (status(self) != kNone) {
        if (is_frozen(self)) {
            report(ec::FE_00309);
        } else if (is_valid(self)) {
            set_status(self, kInvalid);
            report(ec::FE_00310);
        } else {
            report(ec::FE_00311);
        }
        return false;
    }
    // The runnable is mandatory, while the thread and the delay may be none and are type-checked
    // when given.
    if (!basekit::is_instance(rbl, g_runnable, true)) return false;
    if (!encl.is_none() && !basekit::is_instance(encl, g_pythread, true)) return false;
    if (!delayed.is_none() && !basekit::is_instance(delayed, reinterpret_cast<PyObject*>(&PyLong_Type), true))
        return false;
    if (rbl.attr(NM("_rblType")).is_none()) return report(ec::FE_00312), false;
    // The remaining rules concern application tasks; a framework runnable with a type is accepted
    // at this point, with or without a thread.
    if (!is_xtask_rbl(rbl)) return true;
    // An application task's runnable without agent or configuration cannot tell whether its
    // task is synchronous: refused like a wrong host thread.
    py::object cfg = xtask_config(rbl);
    // A synchronous task needs a host thread and any other must not have one. With isSyncTask true
    // and no thread the test is true == true and refuses; true with a thread, or false without
    // one, compares unequal and passes.
    if (cfg.is_none() || truth(cfg.attr(NM("isSyncTask"))) == encl.is_none()) return report(ec::FE_00313), false;
    // An application task's runnable takes no start delay, not even a valid one.
    if (!delayed.is_none()) return report(ec::FE_00314), false;
    return true;
}

// Creates the queues the runnable asks for and stores them in the profile. It runs inside the
// setters while the status is still kNone, and again through SetResources on a valid profile.
// Queues already stored are kept, so a repeated call does not replace a queue that others may be
// using.
bool set_resources_impl(py::handle self, py::handle rbl, py::handle rmask) {
    if (is_frozen(self)) return report(ec::FE_00315), false;
    if (!is_valid(self) && status(self) != kNone) return report(ec::FE_00316), false;
    // Failures from here on spoil the profile; the two refusals above leave its status as it was.
    auto fail = [&] {
        set_status(self, kInvalid);
        return false;
    };
    // Checked here as well, because __SetResources is bound to the class and reaches this function
    // without passing validate_runnable.
    if (!basekit::is_instance(rbl, g_runnable, true)) return fail();
    if (!rmask.is_none() && !basekit::is_instance(rmask, g_res_flag, true)) return fail();
    py::handle Q = g_queue;
    if (truth(rbl.attr(NM("_isProvidingInternalQueue"))) && get(self, g_keys.intq).is_none()) {
        py::object q = Q.attr("CreateInstance")();
        if (q.is_none()) return fail();
        put(self, g_keys.intq, q);
    }
    // Without an external queue there is nothing left to settle, and the size and blocking
    // attributes are not looked at.
    if (!truth(rbl.attr(NM("_isProvidingExternalQueue")))) return true;
    const bool xtask = is_xtask_rbl(rbl);
    py::object size = get(self, g_keys.xq_size, true);
    // A size that was asked for must be an integer and is checked against a minimum of 0. Without
    // one, an application task gets the queue class's finite default, and any other runnable
    // passes none on as maxSize_.
    if (!size.is_none()) {
        if (!basekit::is_instance(size, reinterpret_cast<PyObject*>(&PyLong_Type), true) ||
            !basekit::check_min_range(size, py::int_(0), true))
            return fail();
    } else if (xtask) {
        size = Q.attr("GetFiniteQueueDefaultSize")();
    }
    // True when the runnable manages its external queue automatically and also provides a run
    // executable. This alone decides which kind of queue is made below: a plain one if true, one
    // that blocks on size if not.
    const bool drained =
        truth(rbl.attr(NM("_isProvidingAutoManagedExternalQueue"))) && truth(rbl.attr(NM("_isProvidingRunExecutable")));
    py::object flag = py::none();
    // An application task states its blocking wish in its configuration, any other runnable
    // through the profile's attribute. None means no wish and accepts whatever kind follows from
    // the runnable.
    if (xtask) {
        py::object cfg = xtask_config(rbl);
        if (!cfg.is_none()) flag = cfg.attr("isExternalQueueBlocking");
    } else {
        flag = get(self, g_keys.blocking, true);
    }
    // The wish cannot change the kind of queue, it can just contradict it. For a drained queue the
    // expected value is False, so a flag of True makes the profile invalid with FE_00324, while
    // False or none goes on.
    if (!flag.is_none() && !compare(flag, py::bool_(!drained), Py_EQ)) {
        set_status(self, kInvalid);
        report(ec::FE_00324);
        return false;
    }
    // Tested after the flag, so a contradicting wish is refused even when the queue already
    // exists.
    if (!get(self, g_keys.extq).is_none()) return true;
    py::object q = Q.attr(drained ? "CreateInstance" : "CreateInstanceBlockingOnSize")(py::arg("maxSize_") = size);
    if (q.is_none()) return fail();
    put(self, g_keys.extq, q);
    // Stores what was built, not what was asked for, so isExternalQueueOnSizeBlocking answers
    // correctly even when no flag was given. The size kept next includes a default filled in
    // above.
    put(self, g_keys.blocking, py::bool_(!drained));
    if (!size.is_none()) put(self, g_keys.xq_size, size);
    return true;
}

// A runnable that provides neither queue succeeds at once; set_resources_impl is entered when at
// least one is needed, with no resources mask.
bool provide_queues(py::handle self, py::handle rbl) {
    if (!truth(rbl.attr(NM("_isProvidingInternalQueue"))) && !truth(rbl.attr(NM("_isProvidingExternalQueue"))))
        return true;
    return set_resources_impl(self, rbl, py::none());
}

/// The rights of a task: the given mask checked, or the default (with the XTask right for
/// an application task's runnable).
bool check_rights(py::handle rbl, py::object& mask, ec::Code code) {
    // The mask is passed by reference, so a default chosen by the check reaches the caller, which
    // then stores it as the task's rights.
    return taskkit::check_profile_rights(mask, is_xtask_rbl(rbl), code);
}

// Sets up a profile whose task runs in a thread of its own, with no enclosed host thread. The
// runnable, name, delay and rights are stored after all checks have passed, so a failed call
// leaves none of them behind; queues are the exception, as provide_queues stores them while
// checking.
bool set_runnable(py::handle self, py::handle rbl, py::object name, py::object mask, py::handle delayed) {
    if (!validate_runnable(self, rbl, delayed, py::none())) {
        set_status(self, kInvalid);
        return false;
    }
    // The checks stop at the first failure, so later ones neither run nor report.
    bool res = provide_queues(self, rbl) && check_name(name) && check_rights(rbl, mask, ec::FE_00300);
    // A given delay is checked against a minimum of 1. No delay is expressed by none, which
    // delayedStartTimeSpanMS later answers as 0.
    if (res && !delayed.is_none()) res = basekit::check_min_range(delayed, py::int_(1), true);
    if (!res) {
        set_status(self, kInvalid);
        return false;
    }
    put(self, g_keys.runnable, rbl);
    if (!name.is_none()) put(self, g_keys.name, name);
    if (!delayed.is_none()) put(self, g_keys.delayed, delayed);
    put(self, g_keys.rights, mask);
    // The status turns valid before the runnable receives the profile, so the runnable sees a
    // finished profile if it asks back during that call.
    set_status(self, kValid);
    rbl_set_task_profile(rbl, self);
    // The status is read again because the call before handed the profile to other code; a change
    // made there shows in the result.
    return is_valid(self);
}

// Counterpart of set_runnable for a task that runs in an existing host thread. It takes an
// autostart flag in place of a delay and otherwise keeps the same order: gate, queues, checks,
// store, valid status, then the runnable is told.
bool set_enclosed_thread(py::handle self, py::handle encl, py::handle rbl, py::object name, py::object mask,
                         py::object autostart) {
    // A none thread: nothing to enclose. A profile past construction is refused by the
    // runnable check's status gate; a fresh one fails the check and becomes invalid.
    if (encl.is_none()) {
        if (status(self) != kNone) return validate_runnable(self, rbl, py::none(), encl);
        set_status(self, kInvalid);
        return false;
    }
    if (!validate_runnable(self, rbl, py::none(), encl)) return false;
    bool res = provide_queues(self, rbl) && check_name(name);
    // Without a given name the task takes that of the enclosed thread, which is why the name is
    // stored below without a none test, unlike in set_runnable.
    if (res && name.is_none()) name = encl.attr("name");
    res = res && check_rights(rbl, mask, ec::FE_00301) && pk::check_auto_start(autostart);
    if (!res) {
        set_status(self, kInvalid);
        return false;
    }
    put(self, g_keys.runnable, rbl);
    put(self, g_keys.encl, encl);
    put(self, g_keys.autostart, autostart);
    put(self, g_keys.rights, mask);
    put(self, g_keys.name, name);
    set_status(self, kValid);
    rbl_set_task_profile(rbl, self);
    return is_valid(self);
}

// Works on the runnable already stored, so a runnable must have been set first. Without one it
// reports FE_00302 and leaves the status alone.
bool set_resources(py::handle self, py::handle rmask, py::handle) {
    py::object rbl = get(self, g_keys.runnable);
    if (rbl.is_none()) return report(ec::FE_00302), false;
    return set_resources_impl(self, rbl, rmask);
}

/// The class's own setters as its handler table holds them (kept at load).
Kept g_h_runnable, g_h_encl, g_h_resources;
pk::ArgSetters g_arg_setters;

/// Runs one of the class's own setters in C++ when `handler` is that very function (the table
/// the class registered), as its binding would with the arguments in `call` (the profile
/// first); false for any other handler (called by name).
bool call_own_handler(py::handle handler, const py::list& call) {
    // The count includes the profile itself as item 0. The mandatory items are read directly once
    // the count proves they exist; optional ones go through call_item because they may lie past
    // the end.
    const size_t n = call.size();
    auto arg = [&](size_t i) { return pk::call_item(call, i); };
    py::handle self = call[0];
    // SetRunnable has one mandatory and three optional arguments, which with the profile makes 2
    // to 5 items. The ranges below are built the same way: thread and runnable plus three optional
    // give 3 to 6, and two optional alone give 1 to 3. They must change together with the
    // signatures.
    if (handler.is(g_h_runnable.get()) && n >= 2 && n <= 5) {
        set_runnable(self, call[1], arg(2), arg(3), arg(4));
    } else if (handler.is(g_h_encl.get()) && n >= 3 && n <= 6) {
        set_enclosed_thread(self, call[1], call[2], arg(3), arg(4), arg(5));
    } else if (handler.is(g_h_resources.get()) && n >= 1 && n <= 3) {
        set_resources(self, arg(1), arg(2));
    } else {
        // Also reached by one of the three setters above when its item count is out of range, not
        // just by the handlers for args and kwargs.
        return g_arg_setters.call_own(handler, call);
    }
    // True says that the handler was run, not that it succeeded: the setters' own results are
    // dropped, and a failure shows in the profile's status.
    return true;
}

/// `_Validate(attrs)`: the timer and its profile exclude each other; an enclosed thread takes the
/// runnable.
void validate(py::handle self, py::handle attrs) {
    py::list excl;
    excl.append(g_keys.timer.get());
    excl.append(g_keys.timer_profile.get());
    pk::validate_attributes(self, attrs, g_handlers.of(self),
                            {ec::FE_00325, ec::FE_00709, g_keys.runnable, g_keys.encl, excl, &call_own_handler});
}

// Shared by the Python constructor and make(). It gathers the arguments and tpAttrs_ into one
// dictionary, refuses combinations that can be judged before anything is stored, and hands the
// rest to the base's __init__. A refusal is reported and leaves an invalid profile, so callers
// have to look at isValid.
void init_profile(py::handle self, py::object rbl_, py::object taskName_, py::object rmask_, py::object delayedStartMS_,
                  py::object enclHThrd_, py::object bASEnclHThrd_, py::object args_, py::object kwargs_,
                  py::object tpAttrs_) {
    basetypes2::init_root(self);
    py::object base_init = g_base.get().attr(NM("__init__"));
    py::dict attrs;
    // The base's __init__ runs on refusal too, with no attributes, so that even an invalid profile
    // has its base set up. The status is set after it, so that kInvalid is what remains.
    auto invalid = [&] {
        base_init(self, g_kind_task.get(), py::none());
        set_status(self, kInvalid);
        attrs.clear();
    };
    if (g_handlers.of(self).is_none() && !g_handlers.enroll()) return invalid();
    if (!pk::collect_attributes(attrs,
                                {{g_keys.runnable, rbl_},
                                 {g_keys.name, taskName_},
                                 {g_keys.rmask, rmask_},
                                 {g_keys.delayed, delayedStartMS_},
                                 {g_keys.encl, enclHThrd_},
                                 {g_keys.autostart, bASEnclHThrd_},
                                 {g_keys.args, args_},
                                 {g_keys.kwargs, kwargs_}},
                                tpAttrs_, ec::FE_00289))
        return invalid();
    // An attribute that was not collected reads as none, so the checks below need not tell absent
    // from none.
    auto value = [&](const Kept& k) { return attrs.contains(k.get()) ? py::object(attrs[k.get()]) : py::none(); };
    // Blocking and rights have no constructor argument of their own in the list above; they come
    // in through tpAttrs_.
    py::object blocking = value(g_keys.blocking), rbl = value(g_keys.runnable), rights = value(g_keys.rights),
               rmask = value(g_keys.rmask);
    if (rbl.is_none()) return report(ec::FE_00290), invalid();
    // A value that is no runnable has no runnable type either.
    static const Kept kType = Kept::interned("_rblType");
    if (getattr_or_none(rbl, kType.get()).is_none()) return report(ec::FE_00291), invalid();
    if (!rights.is_none() && !taskkit::is_valid_rights(rights)) return report(ec::FE_00292), invalid();
    if (!rmask.is_none() && !py::isinstance(rmask, g_res_flag)) return report(ec::FE_00293), invalid();
    // With an agent present the task configuration governs the queues, so a resources mask or
    // blocking flag beside it is refused. Without an agent these two checks are skipped, and
    // validate_runnable refuses the runnable later because it has no configuration.
    if (is_xtask_rbl(rbl) && !rbl.attr(NM("_utAgent")).is_none()) {
        if (!rmask.is_none()) return report(ec::FE_00294), invalid();
        if (!blocking.is_none()) return report(ec::FE_00295), invalid();
    }
    base_init(self, g_kind_task.get(), attrs);
    // Emptied in place, so the dictionary stops holding the runnable and the arguments even if
    // something else still refers to it.
    attrs.clear();
}

bool freeze_profile(py::handle self, py::handle tskID_, py::handle tskName_) {
    // Tested ahead of validity so that a second freeze is reported as such, with FE_00296, and not
    // under the code for an invalid profile.
    if (is_frozen(self)) return report(ec::FE_00296), false;
    if (!is_valid(self)) return report(ec::FE_00297), false;
    if (get(self, g_keys.runnable).is_none()) return report(ec::FE_00298), false;
    return pk::freeze_named(self, tskID_, tskName_, coretdbengine::get_text(tid::eLogMsg_TaskProfile_TID_011),
                            ec::FE_00299, ec::FE_00708);
}

void clean_up(py::handle self) {
    // The call arguments and both queues are released first, while the base part is still intact;
    // the base's clean-up has to come last.
    pk::drop_values(self, {g_keys.args, g_keys.kwargs, g_keys.intq, g_keys.extq});
    pk::base_clean_up(self);  // the base's _CleanUp
}

using ProfileCls = py::class_<CoreTaskProfile, AbsFwProfile>;

/// The attribute keys (kept, and set on the class under their names).
void keep_attribute_keys(ProfileCls& cls) {
    // Must run after g_base is set and before the handler table is built, since the table's
    // records are made from these keys. The first seven are taken from the base class so that base
    // and profile address the same entries of the map.
    py::handle base = g_base;
    g_keys.args.set(base.attr("_ATTR_KEY_ARGS"));
    g_keys.kwargs.set(base.attr("_ATTR_KEY_KWARGS"));
    g_keys.tid.set(base.attr("_ATTR_KEY_TASK_ID"));
    g_keys.name.set(base.attr("_ATTR_KEY_TASK_NAME"));
    g_keys.rights.set(base.attr("_ATTR_KEY_TASK_RIGHTS"));
    g_keys.encl.set(base.attr("_ATTR_KEY_ENCLOSED_PYTHREAD"));
    g_keys.autostart.set(base.attr("_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD"));
    auto text = [](tid::Id id) { return coretdbengine::get_text(id); };
    g_keys.timer.set(text(tid::eFwTP_AN_ATTR_KEY_TIMER));
    g_keys.runnable.set(text(tid::eFwTP_AN_ATTR_KEY_RUNNABLE));
    g_keys.extq.set(text(tid::eFwTP_AN_ATTR_KEY_EXT_QUEUE));
    g_keys.intq.set(text(tid::eFwTP_AN_ATTR_KEY_INT_QUEUE));
    g_keys.timer_profile.set(text(tid::eFwTP_AN_ATTR_KEY_TIMER_PROFILE));
    g_keys.rmask.set(text(tid::eFwTP_AN_ATTR_KEY_RESOURCES_MASK));
    g_keys.xq_size.set(text(tid::eFwTP_AN_ATTR_KEY_EXTERNAL_QUEUE_SIZE));
    g_keys.delayed.set(text(tid::eFwTP_AN_ATTR_KEY_DELAYED_START_TIME_SPAN));
    g_keys.blocking.set(text(tid::eFwTP_AN_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE));
    g_keys.tres.set(text(tid::eFwTP_AN_ATTR_KEY_TIMER_RESOURCE));
    // One class attribute to set: its name, the key it shows, and whether the name is private to
    // the class.
    struct Named {
        const char* name;
        Kept* key;
        bool priv;
    };
    for (Named n :
         {Named{"_ATTR_KEY_ARGS", &g_keys.args, false}, Named{"_ATTR_KEY_KWARGS", &g_keys.kwargs, false},
          Named{"__ATTR_KEY_TASK_ID", &g_keys.tid, true}, Named{"_ATTR_KEY_TASK_NAME", &g_keys.name, false},
          Named{"_ATTR_KEY_TASK_RIGHTS", &g_keys.rights, false},
          Named{"_ATTR_KEY_ENCLOSED_PYTHREAD", &g_keys.encl, false},
          Named{"_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD", &g_keys.autostart, false},
          Named{"_ATTR_KEY_TIMER", &g_keys.timer, false}, Named{"_ATTR_KEY_RUNNABLE", &g_keys.runnable, false},
          Named{"__ATTR_KEY_EXT_QUEUE", &g_keys.extq, true}, Named{"__ATTR_KEY_INT_QUEUE", &g_keys.intq, true},
          Named{"_ATTR_KEY_TIMER_PROFILE", &g_keys.timer_profile, false},
          Named{"_ATTR_KEY_RESOURCES_MASK", &g_keys.rmask, false},
          Named{"_ATTR_KEY_EXTERNAL_QUEUE_SIZE", &g_keys.xq_size, false},
          Named{"_ATTR_KEY_DELAYED_START_TIME_SPAN", &g_keys.delayed, false},
          Named{"_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE", &g_keys.blocking, false},
          Named{"__ATTR_KEY_TIMER_RESOURCE", &g_keys.tres, true}})
        cls.attr(n.priv ? mangle(kClassName, n.name).c_str() : n.name) = n.key->get();
}

/// isEnclosingPyThread and isEnclosingStartupThread (the properties, and the queries in C++).
bool encloses_thread(py::handle self) { return is_valid(self) && !get(self, g_keys.encl).is_none(); }
bool encloses_startup_thread(py::handle self) {
    if (!is_valid(self)) return false;
    py::object t = get(self, g_keys.encl);
    // The none test comes first, so IsStartupThread is asked about an actual thread and not about
    // none.
    return !t.is_none() && truth(g_taskkit.get().attr(NM("IsStartupThread"))(t));
}

/// The profile's queries.
void bind_profile_queries(ProfileCls& cls) {
    auto ro = [&](const char* name, auto f) { cls.def_property_readonly(name, f); };
    ro("isEnclosingPyThread", &encloses_thread);
    ro("isEnclosingStartupThread", &encloses_startup_thread);
    // Hands out the stored value itself, so a profile without an enclosed thread can answer none
    // here and not False.
    ro("isAutoStartEnclHThrdEnabled", [](py::handle self) { return get(self, g_keys.autostart); });
    ro("isExternalQueueEnabled", [](py::handle self) { return !get(self, g_keys.extq).is_none(); });
    ro("isInternalQueueEnabled", [](py::handle self) { return !get(self, g_keys.intq).is_none(); });
    ro("isExternalQueueOnSizeBlocking", [](py::handle self) {
        // Without an external queue the answer is False, even if a blocking wish is stored.
        if (get(self, g_keys.extq).is_none()) return false;
        return compare(get(self, g_keys.blocking), Py_True, Py_EQ);
    });
    struct Getter {
        const char* name;
        Kept* key;
    };
    for (Getter g :
         {Getter{"dtaskUID", &g_keys.tid}, Getter{"dtaskName", &g_keys.name}, Getter{"taskRightsMask", &g_keys.rights},
          Getter{"runnable", &g_keys.runnable}, Getter{"enclosedPyThread", &g_keys.encl}, Getter{"args", &g_keys.args},
          Getter{"kwargs", &g_keys.kwargs}, Getter{"internalQueue", &g_keys.intq},
          Getter{"externalQueue", &g_keys.extq}, Getter{"externalQueueSize", &g_keys.xq_size}}) {
        // The lambda outlives the loop, so it captures the pointer by value. The pointer leads
        // into the global g_keys, and the key is read at each query, not at binding.
        Kept* key = g.key;
        cls.def_property_readonly(g.name, [key](py::handle self) { return get(self, *key); });
    }
    // No operation stores a timer or a resources mask: these answer none for every profile.
    ro("resourcesMask", [](py::handle) { return py::none(); });
    ro("timerResource", [](py::handle) { return py::none(); });
    ro("timerProfile", [](py::handle) { return py::none(); });
    ro("delayedStartTimeSpanMS", [](py::handle self) {
        py::object v = get(self, g_keys.delayed);
        return v.is_none() ? py::object(py::int_(0)) : v;
    });
}

/// The freeze, the setters and the validation.
void bind_profile_setters(ProfileCls& cls) {
    cls.def("Freeze", &freeze_profile, py::arg("tskID_") = 0, py::arg("tskName_") = py::none());
    cls.def("SetRunnable", &set_runnable, py::arg("rbl_"), py::arg("taskName_") = py::none(),
            py::arg("trMask_") = py::none(), py::arg("delayedStartMS_") = py::none());
    cls.def("SetEnclosedPyThread", &set_enclosed_thread, py::arg("enclHThrd_"), py::arg("rbl_"),
            py::arg("taskName_") = py::none(), py::arg("trMask_") = py::none(), py::arg("bASEnclHThrd_") = py::none());
    cls.def("SetResources", &set_resources, py::arg("rmask_") = py::none(), py::arg("timerResource_") = py::none());
    g_arg_setters.bind(cls, {ec::FE_00303, ec::FE_00304, ec::FE_00305}, {ec::FE_00306, ec::FE_00307, ec::FE_00308});
    // Three answers are possible: none while there is no runnable, otherwise True or False by the
    // runnable's type.
    cls.def_property_readonly("_isDrivingXTaskTaskProfile", [](py::handle self) -> py::object {
        py::object rbl = get(self, g_keys.runnable);
        if (rbl.is_none()) return py::none();
        return py::bool_(is_xtask_rbl(rbl));
    });
    def_noargs<&clean_up>(cls, "_CleanUp");
    cls.def(
        mangle(kClassName, "__ValidateRunnable").c_str(),
        [](py::handle self, py::handle rbl_, py::handle delayedStartMS_, py::handle enclHThrd_) {
            return validate_runnable(self, rbl_, delayedStartMS_, enclHThrd_);
        },
        py::arg("rbl_"), py::arg("delayedStartMS_") = py::none(), py::arg("enclHThrd_") = py::none());
    cls.def(
        mangle(kClassName, "__SetResources").c_str(),
        [](py::handle self, py::handle rbl_, py::handle rmask_, py::handle) {
            return set_resources_impl(self, rbl_, rmask_);
        },
        py::arg("rbl_"), py::arg("rmask_") = py::none(), py::arg("timerResource_") = py::none());
    cls.def("_Validate", &validate, py::arg("dictAttrs_"));
}

/// The attribute handlers of the keys the setters take, registered with the base.
void register_attribute_handlers(ProfileCls& cls) {
    // Needs bind_profile_setters to have run, as the functions are read back from the class. The
    // same objects go into the table and into these globals, because call_own_handler recognises a
    // setter by identity.
    g_h_runnable.set(cls.attr("SetRunnable"));
    g_h_encl.set(cls.attr("SetEnclosedPyThread"));
    g_h_resources.set(cls.attr("SetResources"));
    py::list table;
    // The keys after the handler stand in the order of the setter's parameters: runnable, name,
    // rights and delay match SetRunnable(rbl_, taskName_, trMask_, delayedStartMS_). Swapping two
    // of them would hand a value to the wrong parameter.
    table.append(pk::handler_record(g_keys.runnable, g_h_runnable, {g_keys.name, g_keys.rights, g_keys.delayed}));
    table.append(
        pk::handler_record(g_keys.encl, g_h_encl, {g_keys.runnable, g_keys.name, g_keys.rights, g_keys.autostart}));
    table.append(pk::handler_record(g_keys.rmask, g_h_resources, {g_keys.tres}));
    table.append(pk::handler_record(g_keys.args, g_arg_setters.args_handler()));
    table.append(pk::handler_record(g_keys.kwargs, g_arg_setters.kwargs_handler()));
    g_handlers.keep(cls, table);
}

// The order matters: the keys come first, then the setters, then the handler table that needs
// both. g_members is bound at the end, when the members it names are on the class.
void bind_task_profile(py::module_& m) {
    auto cls = basetypes2::object_class<CoreTaskProfile, AbsFwProfile>(m, kClassName);
    keep_attribute_keys(cls);
    def_init(cls, &init_profile, py::arg("rbl_") = py::none(), py::arg("taskName_") = py::none(),
             py::arg("rmask_") = py::none(), py::arg("delayedStartMS_") = py::none(),
             py::arg("enclHThrd_") = py::none(), py::arg("bASEnclHThrd_") = py::none(), py::arg("args_") = py::none(),
             py::arg("kwargs_") = py::none(), py::arg("tpAttrs_") = py::none());
    bind_profile_queries(cls);
    bind_profile_setters(cls);
    register_attribute_handlers(cls);
    g_cls.set(cls);
    g_members.bind(cls);
}

}  // namespace

py::handle profile_class() { return loaded(g_cls, "coretaskprf"); }

// Builds a profile as the constructor does, but calls init_profile directly on a bare instance.
// The profile is returned even when its arguments were refused, so the caller has to check its
// validity.
py::object make(py::handle rbl, py::handle taskName, py::handle rmask, py::handle delayedStartMS, py::handle enclHThrd,
                py::handle bASEnclHThrd, py::handle args, py::handle kwargs, py::handle tpAttrs) {
    py::object self = pyinternals::allocate(profile_class());
    auto o = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    init_profile(self, o(rbl), o(taskName), o(rmask), o(delayedStartMS), o(enclHThrd), o(bASEnclHThrd), o(args),
                 o(kwargs), o(tpAttrs));
    return self;
}

// Requires all listed members, including Freeze, to be the class's own, whereas query() and
// freeze() test just the one they need.
bool is_exact(py::handle prof) { return g_members.keeps(prof, g_members.all()); }

namespace {
RunnableBinding g_binding;  // set once, at the runnable core's load
}  // namespace

void set_runnable_binding(const RunnableBinding& b) { g_binding = b; }

// Tries the C++ hook first and calls the method by name when there is no hook or the hook returns
// false. A hook must therefore return false before it has done anything, or the work would be done
// twice. The two functions below follow the same rule.
void rbl_set_task_profile(py::handle rbl, py::handle prof) {
    if (g_binding.set_task_profile && g_binding.set_task_profile(rbl, prof)) return;
    rbl.attr(NM("_RblSetTaskProfile"))(prof);
}

void rbl_set_task(py::handle rbl, py::handle task) {
    if (g_binding.set_task && g_binding.set_task(rbl, task)) return;
    rbl.attr(NM("_RblSetTask"))(task);
}

void rbl_run(py::handle rbl, py::handle sem) {
    if (g_binding.run && g_binding.run(rbl, sem)) return;
    rbl.attr(NM("_Run"))(sem);
}

// The C++ path answers a bool; by name, the result is whatever the object's own Freeze returns.
py::object freeze(py::handle prof, py::handle tskID_, py::handle tskName_) {
    if (g_members.keeps(prof, NativeMembers::bit(kFreeze))) return py::bool_(freeze_profile(prof, tskID_, tskName_));
    return prof.attr(g_members.name(kFreeze))(tskID_, tskName_);
}

py::object query(py::handle prof, Query q) {
    const int i = static_cast<int>(q);
    // A member replaced in a subclass, or another kind of object, is asked by name. The queries
    // are properties, so reading the attribute already gives the answer without a call.
    if (!g_members.keeps(prof, NativeMembers::bit(i))) return prof.attr(g_members.name(i));
    auto b = [](bool v) { return py::object(py::bool_(v)); };
    switch (q) {
        case Query::kIsValid:
            return b(is_valid(prof));
        case Query::kIsFrozen:
            return b(is_frozen(prof));
        case Query::kRunnable:
            return get(prof, g_keys.runnable);
        case Query::kTaskName:
            return get(prof, g_keys.name);
        case Query::kTaskRights:
            return get(prof, g_keys.rights);
        case Query::kEnclosedThread:
            return get(prof, g_keys.encl);
        case Query::kIsEnclosingPyThread:
            return b(encloses_thread(prof));
        case Query::kIsEnclosingStartupThread:
            return b(encloses_startup_thread(prof));
        case Query::kIsAutoStartEnclHThrdEnabled:
            return get(prof, g_keys.autostart);
        case Query::kIsExternalQueueEnabled:
            return b(!get(prof, g_keys.extq).is_none());
        case Query::kIsInternalQueueEnabled:
            return b(!get(prof, g_keys.intq).is_none());
        case Query::kInternalQueue:
            return get(prof, g_keys.intq);
        case Query::kExternalQueue:
            return get(prof, g_keys.extq);
    }
    return py::none();
}

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_base.set(bt2.attr("_AbsFwProfile"));
    g_kind_task.set(g_base.get().attr("_EProfileType").attr("eTask"));
    py::module_ ssc = py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    m.attr("_sscommons") = ssc;
    // With the timer subsystem disabled its module is not imported, and plain object takes the
    // place of both timer classes, so the two names exist in this module either way.
    if (truth(ssc.attr("_IsSubsysTmrDisabled")())) {
        py::object plain = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        m.attr("_CoreTimer") = plain;
        m.attr("_CoreTimerProfile") = plain;
    } else {
        py::module_ tmr = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tmr.coretimer");
        m.attr("_CoreTimer") = tmr.attr("_CoreTimer");
        m.attr("_CoreTimerProfile") = tmr.attr("_CoreTimerProfile");
    }
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_res_flag.set(tk.attr("_ETaskResFlag"));
    g_pythread.set(tk.attr("_PyThread"));
    g_taskkit.set(tk.attr("_TaskKit"));
    g_runnable.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore").attr("_AbsRunnable"));
    g_queue.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue").attr("_CoreQueue"));
    // Comes last because binding reads g_base and the text keys, and profiles built afterwards
    // rely on the classes kept above.
    bind_task_profile(m);
}

}  // namespace rv::coretaskprf
