// Process agent: the module redovurava._qrte._duv.fwssys.fwmp.xprocenvoy.
//
// _XProcessAgent is the engine-side agent behind one public process object; it holds the
// connection to its child (_XProcessLink) and records the child's end state. Built so far: its
// ten fields (slots under their private names), the validity rule (invalid while __uid is
// None; a new agent is invalid until its construction from a connection exists), and the two
// queries that the process manager and the lifecycle manager ask through _IXProcEnvoy:
// _isAttachedToFW (the connection is held) and _isTerminated (an end state recorded, or the
// connection's current state, recorded when it is an end state; no state counts as ended).
// Both read the fields under the agent's re-entrant lock __l, which the connection's
// termination callback takes again on the same thread.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::xprocenvoy {
namespace {

using O = py::object;
using H = py::handle;

Kept g_slots_cls;  // _AbsSlotsObject
Kept g_iface_cls;  // _IXProcEnvoy

std::string priv(const char* n) { return mangle("_XProcessAgent", n); }
const std::string kPn = priv("__pn"), kL = priv("__l"), kPan = priv("__pan"), kPid = priv("__pid"),
                  kUid = priv("__uid"), kPxc = priv("__pxc"), kPsd = priv("__psd"), kXpc = priv("__xpc"),
                  kTst = priv("__tst"), kPxcp = priv("__pxcp");
const std::string* const kFields[] = {&kPn, &kL, &kPan, &kPid, &kUid, &kPxc, &kPsd, &kXpc, &kTst, &kPxcp};

O get(H self, const std::string& n) { return getattr_or_none(self, py::str(n)); }
bool invalid(H self) { return get(self, kUid).is_none(); }

/// The end state as far as it is known: the recorded one, else the connection's current state
/// (recorded when it is an end state); None without a connection or a state.
O update_term_state(H self) {
    O tst = get(self, kTst);
    O xpc = get(self, kXpc);
    if (xpc.is_none()) return tst;
    O st = xpc.attr("_GetPState")();
    if (!st.is_none() && is(st, NM("isPTerminated")) && get(self, kTst).is_none()) self.attr(kTst.c_str()) = st;
    return st;
}

bool attached(H self) {
    if (invalid(self)) return false;
    pylocks::RLockHold hold(get(self, kL));
    return !get(self, kXpc).is_none();
}

bool terminated(H self) {
    if (invalid(self)) return false;
    pylocks::RLockHold hold(get(self, kL));
    if (!get(self, kTst).is_none()) return true;
    O st = update_term_state(self);
    return st.is_none() || is(st, NM("isPTerminated"));
}

void bind_agent(py::module_& m) {
    std::vector<std::string> slots;
    for (const std::string* f : kFields) slots.push_back(*f);
    ClassBuilder b(m, "_XProcessAgent", py::make_tuple(g_slots_cls.get(), g_iface_cls.get()));
    b.slots(slots)
        .def_init([](H self) {
            for (const std::string* f : kFields) self.attr(f->c_str()) = py::none();
            g_slots_cls.get().attr("__init__")(self);
            g_iface_cls.get().attr("__init__")(self);
        })
        .def_property_readonly("_isAttachedToFW", [](H self) { return attached(self); })
        .def_property_readonly("_isTerminated", [](H self) { return terminated(self); })
        .def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return invalid(self); })
        .def(priv("__UpdateTermState").c_str(), [](H self) {
            if (invalid(self)) return O(py::none());
            pylocks::RLockHold hold(get(self, kL));
            return update_term_state(self);
        });
    b.finish();
}

}  // namespace

RV_MODULE(m) {
    g_slots_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsSlotsObject"));
    g_iface_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi").attr("_IXProcEnvoy"));
    bind_agent(m);
}

}  // namespace rv::xprocenvoy
