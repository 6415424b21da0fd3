// Thread profile: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf.
// _CoreThreadProfile holds what a framework thread is built from: an XTask connection, a
// thread target or an enclosed host thread, with task name, rights and target arguments.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethreadprf.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::corethreadprf {
namespace {

using basetypes2::AbsFwProfile;

constexpr const char* kClassName = "_CoreThreadProfile";
namespace pk = basetypes2::profile_kit;
using namespace basetypes2::profile_kit;  // the profile kit: status, map and shared checks

/// Classes and members of other modules, kept at load.
Kept g_base, g_kind_thread, g_pythread, g_taskkit, g_callable, g_conn_iface, g_agent_iface;
/// The handler list of the class: built and registered once, at load.
pk::HandlerList g_handlers(kClassName);
Kept g_cls;  // _CoreThreadProfile

/// The attribute keys (the base's strings where the base has the key).
struct Keys {
    Kept conn, target, encl, autostart, name, rights, args, kwargs, tid;
};
Keys g_keys;

/// _CoreThreadProfile: no state of its own beyond the profile base's.
struct CoreThreadProfile : AbsFwProfile {};

bool validate_utask_conn(py::handle encl, py::handle conn) {
    if (encl.is_none() && conn.is_none()) return true;
    if (!encl.is_none() && !basekit::is_instance(encl, g_pythread, true)) return false;
    if (conn.is_none()) return true;
    if (!basekit::is_instance(conn, g_conn_iface, true)) return false;
    py::object agent = conn.attr(NM("_utAgent"));
    if (agent.is_none()) return report(ec::FE_00354), false;
    if (!py::isinstance(agent, g_agent_iface)) return report(ec::FE_00356), false;
    if (!truth(agent.attr(NM("isAttachedToFW")))) return report(ec::FE_00355), false;
    py::object cfg = agent.attr(NM("taskConfig"));
    if (truth(cfg.attr(NM("isExternalQueueEnabled"))) || truth(cfg.attr(NM("isInternalQueueEnabled"))))
        return report(ec::FE_00357), false;
    if (!encl.is_none() != truth(cfg.attr(NM("isSyncTask")))) return report(ec::FE_00358), false;
    return true;
}

struct Codes {
    ec::Code frozen, was_valid, status, rights;
};

/// The status gate of a primary setter: true on a fresh profile, else reports and refuses.
bool primary_gate(py::handle self, const Codes& c) {
    if (status(self) == kNone) return true;
    if (is_frozen(self)) report(c.frozen);
    if (is_valid(self)) {
        set_status(self, kInvalid);
        report(c.was_valid);
    } else {
        report(c.status);
    }
    return false;
}

bool finish_primary(py::handle self, bool res) {
    set_status(self, res ? kValid : kInvalid);
    return is_valid(self);
}

bool set_xtask_conn(py::handle self, py::handle conn, py::object name, py::object mask) {
    static const Codes c{ec::FE_00335, ec::FE_00336, ec::FE_00337, ec::FE_00338};
    if (!primary_gate(self, c)) return false;
    bool res = validate_utask_conn(py::none(), conn) && check_name(name) &&
               taskkit::check_profile_rights(mask, true, c.rights);
    if (res) {
        put(self, g_keys.conn, conn);
        if (!name.is_none()) put(self, g_keys.name, name);
        put(self, g_keys.rights, mask);
    }
    return finish_primary(self, res);
}

bool set_thread_target(py::handle self, py::handle target, py::object name, py::object mask) {
    static const Codes c{ec::FE_00339, ec::FE_00340, ec::FE_00341, ec::FE_00342};
    if (!primary_gate(self, c)) return false;
    bool res = basekit::is_instance(target, g_callable, true) && truth(target.attr(NM("isValid"))) && check_name(name);
    if (res) {
        if (mask.is_none()) {
            mask = taskkit::app_task_right_default_mask();
        } else if (!taskkit::is_valid_rights(mask)) {
            res = false;
        } else if (!taskkit::is_valid_app_rights(mask)) {
            report(c.rights);
            res = false;
        }
    }
    if (res) {
        put(self, g_keys.target, target);
        if (!name.is_none()) put(self, g_keys.name, name);
        put(self, g_keys.rights, mask);
    }
    return finish_primary(self, res);
}

bool set_enclosed_thread(py::handle self, py::handle thread, py::handle conn, py::object name, py::object mask,
                         py::object autostart) {
    static const Codes c{ec::FE_00343, ec::FE_00344, ec::FE_00345, ec::FE_00346};
    if (!primary_gate(self, c)) return false;
    // A none thread is refused here: there is no thread to enclose (nor a name to take from it).
    bool res = !thread.is_none() && validate_utask_conn(thread, conn) && check_name(name);
    if (res && name.is_none()) name = thread.attr(NM("name"));
    res = res && taskkit::check_profile_rights(mask, !conn.is_none(), c.rights) && pk::check_auto_start(autostart);
    if (!res) return finish_primary(self, false);
    if (!conn.is_none()) put(self, g_keys.conn, conn);
    put(self, g_keys.encl, thread);
    put(self, g_keys.autostart, autostart);
    put(self, g_keys.rights, mask);
    set_status(self, kValid);
    put(self, g_keys.name, name);
    return is_valid(self);
}

/// The class's own setters as its handler table holds them (kept at load).
Kept g_h_encl, g_h_conn, g_h_target;
pk::ArgSetters g_arg_setters;

/// Runs one of the class's own setters in C++ when `handler` is that very function (the table
/// the class registered), as its binding would with the arguments in `call` (the profile
/// first); false for any other handler (called by name).
bool call_own_handler(py::handle handler, const py::list& call) {
    const size_t n = call.size();
    auto arg = [&](size_t i) { return pk::call_item(call, i); };
    py::handle self = call[0];
    if (handler.is(g_h_encl.get()) && n >= 2 && n <= 6) {
        set_enclosed_thread(self, call[1], arg(2), arg(3), arg(4), arg(5));
    } else if (handler.is(g_h_conn.get()) && n >= 2 && n <= 4) {
        set_xtask_conn(self, call[1], arg(2), arg(3));
    } else if (handler.is(g_h_target.get()) && n >= 2 && n <= 4) {
        set_thread_target(self, call[1], arg(2), arg(3));
    } else {
        return g_arg_setters.call_own(handler, call);
    }
    return true;
}

/// The members of _CoreThreadProfile that its construction, its freeze and its queries (Query, from
/// bit kFirstQuery on) run in C++ while the instance keeps them.
enum : uint64_t { kValidate = NativeMembers::bit(0), kFreeze = NativeMembers::bit(1) };
constexpr int kFirstQuery = 2;
constexpr int kDrivingQuery = kFirstQuery + static_cast<int>(Query::kCount);  // what isDrivingXTaskTaskProfile asks
NativeMembers g_members("_CoreThreadProfile", {"_Validate", "Freeze",
                                               // the queries, in the order of Query
                                               "isValid", "isFrozen", "isDrivingXTaskTaskProfile", "taskRightsMask",
                                               "isEnclosingPyThread", "enclosedPyThread", "isEnclosingStartupThread",
                                               "isAutoStartEnclHThrdEnabled", "utConn", "dtaskName", "args", "kwargs",
                                               // beside them
                                               "_isDrivingXTaskTaskProfile"});

/// `_Validate(attrs)`: an enclosed thread takes the connection.
void validate(py::handle self, py::handle attrs) {
    pk::validate_attributes(self, attrs, g_handlers.of(self),
                            {ec::FE_00353, ec::FE_00716, g_keys.conn, g_keys.encl, py::none(), &call_own_handler});
}

void init_profile(py::handle self, py::object utaskConn_, py::object taskName_, py::object enclHThrd_,
                  py::object bASEnclHThrd_, py::object thrdTgtCIF_, py::object args_, py::object kwargs_,
                  py::object tpAttrs_) {
    basetypes2::init_root(self);
    // the base's construction, and in it this class's validation, in C++ while the classes keep
    // their own members
    auto base_init = [&](py::handle attrs) {
        pk::init_base(self, g_kind_thread, attrs, g_members.keeps(self, kValidate) ? &validate : nullptr);
    };
    auto invalid = [&] {
        base_init(py::none());
        set_status(self, kInvalid);
    };
    if (!g_handlers.enroll()) return invalid();
    py::dict attrs;
    if (!pk::collect_attributes(attrs,
                                {{g_keys.conn, utaskConn_},
                                 {g_keys.name, taskName_},
                                 {g_keys.encl, enclHThrd_},
                                 {g_keys.autostart, bASEnclHThrd_},
                                 {g_keys.target, thrdTgtCIF_},
                                 {g_keys.args, args_},
                                 {g_keys.kwargs, kwargs_}},
                                tpAttrs_, ec::FE_00328))
        return invalid();
    if (attrs.contains(g_keys.rights.get()) && !taskkit::is_valid_rights(attrs[g_keys.rights.get()])) {
        report(ec::FE_00329);
        return invalid();
    }
    if (attrs.contains(g_keys.target.get())) {
        py::object t = attrs[g_keys.target.get()];
        if (!basekit::is_instance(t, g_callable, true) || !truth(t.attr(NM("isValid")))) return invalid();
        if (attrs.contains(g_keys.conn.get()) || attrs.contains(g_keys.encl.get())) {
            report(ec::FE_00330);
            return invalid();
        }
    }
    base_init(attrs);
    if (!is_valid(self))
        rlogfront::log_error_ec(coreerrorcodes::code(ec::UE_00098),
                                coretdbengine::get_text(tid::eLogMsg_ThreadProfile_TID_004));
}

bool freeze(py::handle self, py::handle thrdID_, py::handle thrdName_) {
    if (is_frozen(self)) return report(ec::FE_00331), false;
    if (!is_valid(self)) return report(ec::FE_00332), false;
    py::object conn = get(self, g_keys.conn);
    py::object agent = conn.is_none() ? py::none() : py::object(conn.attr(NM("_utAgent")));
    bool has_agent = !agent.is_none(), has_target = !get(self, g_keys.target).is_none();
    bool has_encl = !get(self, g_keys.encl).is_none();
    bool wrong = has_encl ? has_target : has_agent == has_target;
    if (wrong) {
        set_status(self, kInvalid);
        report(ec::FE_00333);
        return false;
    }
    return pk::freeze_named(self, thrdID_, thrdName_, coretdbengine::get_text(tid::eLogMsg_ThreadProfile_TID_008),
                            ec::FE_00334, ec::FE_00715);
}

bool is_enclosing_startup_thread(py::handle self) {
    py::object t = get(self, g_keys.encl);
    return !t.is_none() && truth(g_taskkit.get().attr(NM("IsStartupThread"))(t));
}

void clean_up(py::handle self) {
    pk::drop_values(self, {g_keys.args, g_keys.kwargs});
    g_base.get().attr(NM("_CleanUp"))(self);
}

void bind_thread_profile(py::module_& m) {
    auto cls = basetypes2::object_class<CoreThreadProfile, AbsFwProfile>(m, kClassName);
    py::handle base = g_base;
    g_keys.name.set(base.attr("_ATTR_KEY_TASK_NAME"));
    g_keys.rights.set(base.attr("_ATTR_KEY_TASK_RIGHTS"));
    g_keys.encl.set(base.attr("_ATTR_KEY_ENCLOSED_PYTHREAD"));
    g_keys.autostart.set(base.attr("_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD"));
    g_keys.args.set(base.attr("_ATTR_KEY_ARGS"));
    g_keys.kwargs.set(base.attr("_ATTR_KEY_KWARGS"));
    g_keys.tid.set(base.attr("_ATTR_KEY_TASK_ID"));
    g_keys.conn.set(coretdbengine::get_text(tid::eThrdP_AN_ATTR_KEY_UTASK_CONN));
    g_keys.target.set(coretdbengine::get_text(tid::eThrdP_AN_ATTR_KEY_THREAD_TARGET));
    cls.attr("_ATTR_KEY_XTASK_CONN") = g_keys.conn.get();
    cls.attr("_ATTR_KEY_THREAD_TARGET") = g_keys.target.get();
    cls.attr(mangle(kClassName, "__ATTR_KEY_TASK_ID").c_str()) = g_keys.tid.get();

    def_init(cls, &init_profile, py::arg("utaskConn_") = py::none(), py::arg("taskName_") = py::none(),
             py::arg("enclHThrd_") = py::none(), py::arg("bASEnclHThrd_") = py::none(),
             py::arg("thrdTgtCIF_") = py::none(), py::arg("args_") = py::none(), py::arg("kwargs_") = py::none(),
             py::arg("tpAttrs_") = py::none());
    // The queries are host-function getters (rv::def_getter): the engine reads them by name on
    // every start, without the binding layer's argument dispatch.
    def_getter(cls, "isEnclosingPyThread",
               [](py::handle self) { return py::bool_(is_valid(self) && !get(self, g_keys.encl).is_none()); });
    def_getter(cls, "isEnclosingStartupThread",
               [](py::handle self) { return py::bool_(is_enclosing_startup_thread(self)); });
    struct Getter {
        const char* name;
        Kept* key;
    };
    for (Getter g :
         {Getter{"isAutoStartEnclHThrdEnabled", &g_keys.autostart}, Getter{"dtaskUID", &g_keys.tid},
          Getter{"dtaskName", &g_keys.name}, Getter{"taskRightsMask", &g_keys.rights},
          Getter{"threadTarget", &g_keys.target}, Getter{"utConn", &g_keys.conn},
          Getter{"enclosedPyThread", &g_keys.encl}, Getter{"args", &g_keys.args}, Getter{"kwargs", &g_keys.kwargs}}) {
        Kept* key = g.key;
        def_getter(cls, g.name, [key](py::handle self) { return get(self, *key); });
    }
    cls.def("Freeze", &freeze, py::arg("thrdID_") = 0, py::arg("thrdName_") = py::none());
    cls.def("SetXTaskConn", &set_xtask_conn, py::arg("utaskConn_"), py::arg("taskName_") = py::none(),
            py::arg("trMask_") = py::none());
    cls.def("SetThreadTarget", &set_thread_target, py::arg("thrdTgtCIF_"), py::arg("taskName_") = py::none(),
            py::arg("trMask_") = py::none());
    cls.def("SetEnclosedPyThread", &set_enclosed_thread, py::arg("enclHThrd_"), py::arg("utaskConn_") = py::none(),
            py::arg("taskName_") = py::none(), py::arg("trMask_") = py::none(), py::arg("bASEnclHThrd_") = py::none());
    g_arg_setters.bind(cls, {ec::FE_00347, ec::FE_00348, ec::FE_00349}, {ec::FE_00350, ec::FE_00351, ec::FE_00352});
    def_getter(cls, "_isDrivingXTaskTaskProfile",
               [](py::handle self) { return py::bool_(!get(self, g_keys.conn).is_none()); });
    def_noargs<&clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &clean_up);
    cls.def("_Validate", &validate, py::arg("dictAttrs_"));
    g_members.bind(cls);
    cls.def_static(mangle(kClassName, "__ValidateUTaskConn").c_str(), &validate_utask_conn,
                   py::arg("enclHThrd_") = py::none(), py::arg("utConn_") = py::none());

    // The handler table, in the order the validation walks it; registered once, here.
    g_h_encl.set(cls.attr("SetEnclosedPyThread"));
    g_h_conn.set(cls.attr("SetXTaskConn"));
    g_h_target.set(cls.attr("SetThreadTarget"));
    py::list table;
    table.append(
        pk::handler_record(g_keys.encl, g_h_encl, {g_keys.conn, g_keys.name, g_keys.rights, g_keys.autostart}));
    table.append(pk::handler_record(g_keys.conn, g_h_conn, {g_keys.name, g_keys.rights}));
    table.append(pk::handler_record(g_keys.target, g_h_target, {g_keys.name, g_keys.rights}));
    table.append(pk::handler_record(g_keys.args, g_arg_setters.args_handler()));
    table.append(pk::handler_record(g_keys.kwargs, g_arg_setters.kwargs_handler()));
    g_handlers.keep(cls, table);
    g_cls.set(cls);
}

}  // namespace

py::handle profile_class() { return loaded(g_cls, "corethreadprf"); }

py::object make(py::handle utaskConn, py::handle taskName, py::handle enclHThrd, py::handle bASEnclHThrd,
                py::handle thrdTgtCIF, py::handle args, py::handle kwargs, py::handle tpAttrs) {
    py::object self = pyinternals::allocate(profile_class());
    auto o = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    init_profile(self, o(utaskConn), o(taskName), o(enclHThrd), o(bASEnclHThrd), o(thrdTgtCIF), o(args), o(kwargs),
                 o(tpAttrs));
    return self;
}

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_base.set(bt2.attr("_AbsFwProfile"));
    g_kind_thread.set(g_base.get().attr("_EProfileType").attr("eThread"));
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_pythread.set(tk.attr("_PyThread"));
    g_taskkit.set(tk.attr("_TaskKit"));
    g_callable.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable").attr("_CoreCallable"));
    py::module_ ifx = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    g_conn_iface.set(ifx.attr("_IUTaskConn"));
    g_agent_iface.set(ifx.attr("_IUTAgent"));
    bind_thread_profile(m);
}

void freeze_profile(py::handle prf, py::handle thrdID, py::handle thrdName) {
    if (g_members.keeps(prf, kFreeze))
        freeze(prf, thrdID, thrdName);
    else
        prf.attr(NM("Freeze"))(thrdID, thrdName);
}

py::object query(py::handle prf, Query q) {
    const int i = static_cast<int>(q);
    uint64_t need = NativeMembers::bit(kFirstQuery + i);
    if (q == Query::kIsDrivingXTask) need |= NativeMembers::bit(kDrivingQuery);
    if (!g_members.keeps(prf, need)) return prf.attr(g_members.name(kFirstQuery + i));
    auto b = [](bool v) { return py::object(py::bool_(v)); };
    switch (q) {
        case Query::kIsValid:
            return b(is_valid(prf));
        case Query::kIsFrozen:
            return b(is_frozen(prf));
        case Query::kIsDrivingXTask:
            return b(!get(prf, g_keys.conn).is_none());
        case Query::kTaskRights:
            return get(prf, g_keys.rights);
        case Query::kIsEnclosingPyThread:
            return b(is_valid(prf) && !get(prf, g_keys.encl).is_none());
        case Query::kEnclosedThread:
            return get(prf, g_keys.encl);
        case Query::kIsEnclosingStartupThread:
            return b(is_enclosing_startup_thread(prf));
        case Query::kIsAutoStartEnclHThrdEnabled:
            return get(prf, g_keys.autostart);
        case Query::kConn:
            return get(prf, g_keys.conn);
        case Query::kTaskName:
            return get(prf, g_keys.name);
        case Query::kArgs:
            return get(prf, g_keys.args);
        case Query::kKwargs:
            return get(prf, g_keys.kwargs);
        case Query::kCount:
            break;
    }
    return py::none();
}

bool is(py::handle prf, Query q) { return truth(query(prf, q)); }

}  // namespace rv::corethreadprf
