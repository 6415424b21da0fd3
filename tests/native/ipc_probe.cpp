// Test-only module: the task-side interfaces as C++ engine classes use them, and the
// installation of a fake task manager.
#include <string>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "rv/toolkit.hpp"

namespace {

using namespace rv::ifxtaskapi;

/// An engine class that lists the object root before the connection interface, like the
/// application-task connection: the root answers the string form and CleanUp.
struct Conn : rv::basetypes2::AbsSlotsObject, IUTaskConn {
    int cleanups = 0;
    py::object UpdateUTD(py::object atask) override { return atask; }
};

}  // namespace

PYBIND11_MODULE(ipc_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres");
    auto conn = rv::basetypes2::object_class<Conn, rv::basetypes2::AbsSlotsObject, IUTaskConn>(
        m, "Conn", py::multiple_inheritance());
    rv::def_init(conn, [](py::handle self) { rv::basetypes2::init_root(self); });
    conn.def("_CleanUp", [](Conn& c) { ++c.cleanups; })
        .def("_ToString", [](Conn&) { return "a connection"; })
        .def_property_readonly("cleanups", [](Conn& c) { return c.cleanups; });

    // C++ callers of the interfaces: the virtual reaches a Python override.
    m.def("cur_task", [](ITTMgr& tm) { return tm.GetCurTask(py::bool_(false)); });
    m.def("update_utd", [](IUTaskConn& c, py::object t) { return c.UpdateUTD(t); });
    m.def("start", [](IXUnit& u, py::args a, py::kwargs k) { return u.Start(a, k); });
    m.def("send", [](IXTask& t, py::object rx) { return t.SendMessage(rx, py::none(), py::none(), py::none()); });

    // `body(held)` under the engine's scoped hold of `res`: "scope" gives it back on the way
    // out (also when body raises), "early" gives it back after body and then leaves the scope,
    // "moved" hands the hold on to a second one, which body runs under.
    m.def(
        "hold",
        [](py::object res, py::object body, const std::string& how) {
            rv::lockresb::ResourceHold h(std::move(res));
            if (how == "moved") {
                rv::lockresb::ResourceHold on(std::move(h));
                return body(on.held());
            }
            py::object out = body(h.held());
            if (how == "early") h.give();
            return out;
        },
        py::arg("res"), py::arg("body"), py::arg("how") = "scope");

    // A resource's Give and _isValid as the engine's C++ paths ask them (the run's start
    // semaphore, the guard's bookings); a queue's isBlockingOnQueueSize as the run reads it
    // (-1: to be asked by name).
    m.def("give", [](py::handle res) { return rv::lockres::give(res); });
    m.def("resource_valid", [](py::handle res) { return rv::lockresb::resource_valid(res); });
    m.def("queue_blocking", [](py::handle q) { return rv::corequeue::is_blocking_on_queue_size(q); });

    // What the lifecycle run-state register does once the shutdown gate has closed.
    m.def("wake_queue_waiters", [] { rv::corequeue::wake_waiters(); });
    // How often polling pops woke and took the GIL back; how often a thread slept for its GIL turn.
    m.def("queue_pop_wakes", [] { return rv::corequeue::pop_wakes(); });
    m.def("gil_turn_sleeps", [] { return rv::sync_detail::gil_turn_sleeps(); });
    m.def("queue_waiters", [](py::handle q) { return rv::corequeue::waiters(q); });
    // Up to `n` entries of `q` taken at once into `out`: the count taken and the list that holds them.
    m.def("pop_nowait_into", [](py::handle q, size_t n, py::list out) {
        const size_t got = rv::corequeue::pop_nowait_into(q, n, out);
        return py::make_tuple(got, out);
    });
    // The message-driven task's wait for a first entry: a push, a kick after the count `since` or
    // the queue's clean-up ends it (once the gate has closed, the kick or the clean-up alone).
    m.def("pop_until_kicked",
          [](py::handle q, unsigned long long since) { return rv::corequeue::pop_blocking_until_kicked(q, since); });
    // The same within a span of `ms` milliseconds.
    m.def("pop_kicked_within", [](py::handle q, py::handle ms, unsigned long long since) {
        return rv::corequeue::pop_blocking_queue(q, ms, since);
    });
    m.def("kick_queue", [](py::handle q) { rv::corequeue::kick(q); });
    m.def("queue_kicks", [](py::handle q) { return rv::corequeue::kick_count(q); });
    // The task manager's start under way: (whether one is, how many threads wait for its end).
    m.def("start_gate", [](py::handle tm) {
        const auto& t = rv::taskboardimpl::part(tm);
        return py::make_tuple(t.start_turn.under_way(), t.start_turn.waiters());
    });
    // A task's state change by name under way: (whether one is, how many threads wait for its end).
    m.def("state_change_mark", [](py::handle task) {
        const auto& c = task.cast<rv::lcdelegateclient::LcDelegateClient&>();
        return py::make_tuple(c.change_turn.under_way(), c.change_turn.waiters());
    });
    m.def("set_ttaskboard", [](py::object tm) { rv::taskboard::set_ttaskboard(tm); });
    // The receiver's look-up of a send by id: (task, handled, linked, the badge look-ups' answer it
    // gave, keeps_badge_lookups asked on its own).
    m.def("task_linked", [](py::handle tm, py::handle id) {
        bool handled = false, linked = false, lookups = false;
        py::object badge = py::none(), conn = py::none();
        py::object task = rv::taskboardimpl::exact_task_linked(tm, id, handled, badge, conn, linked, nullptr, &lookups);
        return py::make_tuple(task, handled, linked, lookups, rv::taskboardimpl::keeps_badge_lookups(tm));
    });
    // What the framework task does at each change of its state (fake tasks call it).
    m.def("signal_task_state", [] { rv::taskcondition::signal_state_change(); });
    // A state wait keyed on the number `key` (0: unkeyed) until `holds()` answers true, at most
    // `timeout` seconds; the keyed signal of the number `key` (0: unkeyed).
    m.def("wait_keyed", [](std::uintptr_t key, double timeout, py::object holds) {
        auto pred = [&] { return py::bool_(holds()).cast<bool>(); };
        const rv::Deadline until = rv::Deadline::in(timeout);
        return key ? rv::wait_state_on(reinterpret_cast<const void*>(key * 64), until, pred)
                   : rv::wait_state(until, pred);
    });
    m.def("signal_keyed", [](std::uintptr_t key) {
        if (key)
            rv::signal_state_change(reinterpret_cast<const void*>(key * 64));
        else
            rv::signal_state_change();
    });
    // The wake of the waits keyed on the number `key` alone (no unkeyed wait, no count).
    m.def("wake_keyed_waits",
          [](std::uintptr_t key) { rv::wake_keyed_waits(reinterpret_cast<const void*>(key * 64)); });
    m.def("state_generation", [] { return rv::state_generation(); });
    // Waits (at most `timeout` seconds) keyed on the record `rec` until it holds the state `value`.
    m.def("wait_task_state_on", [](py::object rec, int value, double timeout) {
        auto* r = rv::taskcondition::as_condition(rec);
        return r &&
               rv::taskcondition::wait_state_on(r, rv::Deadline::in(timeout), [&] { return r->st.load() == value; });
    });
    // Waits (at most `timeout` seconds) until the record `rec` holds the state `value`.
    m.def("wait_task_state", [](py::object rec, int value, double timeout) {
        return rv::taskcondition::wait_state(rv::Deadline::in(timeout), [&] {
            auto* r = rv::taskcondition::as_condition(rec);
            return r && r->st.load() == value;
        });
    });
}
