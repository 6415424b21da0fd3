// Dispatch agent interface: the module redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"

namespace rv::ifdispenvoy {

namespace {
Kept g_type;
}  // namespace

py::object IDispAgent::PushMessage(py::object, py::object, py::object, py::object, py::object, py::object) {
    return py::none();
}

py::handle disp_agent_type() { return loaded(g_type, "ifdispenvoy"); }

namespace {
int (*g_operating)(py::handle) = nullptr;            // set once at the runnable module's load
bool (*g_operating_class)(PyTypeObject*) = nullptr;  // the same
}  // namespace

void set_operating_query(int (*q)(py::handle agent)) { g_operating = q; }
void set_operating_class_query(bool (*q)(PyTypeObject* tp)) { g_operating_class = q; }
bool class_keeps_operating_query(PyTypeObject* tp) { return g_operating_class && g_operating_class(tp); }

namespace {
/// `_isOperating` of an agent asked by name.
[[gnu::noinline]] bool operating_by_name(py::handle agent) {
    static const Kept kOperating = Kept::interned("_isOperating");
    return truth(by_name(agent, kOperating.get()));  // (a road: a replaced query is Python code)
}
}  // namespace

Operating agent_operating_answer(py::handle agent) {
    const int a = g_operating ? g_operating(agent) : -1;
    if (a < 0) return {operating_by_name(agent), false, false};
    return {(a & 1) != 0, (a & kOperatingTracked) != 0, true};
}

bool agent_operating(py::handle agent) { return agent_operating_answer(agent).operating; }

namespace {

struct PyIDispAgent : IDispAgent {
    py::object PushMessage(py::object m, py::object d, py::object p, py::object c, py::object des,
                           py::object cb) override {
        PYBIND11_OVERRIDE_NAME(py::object, IDispAgent, "_PushMessage", PushMessage, m, d, p, c, des, cb);
    }
};

void bind_disp_agent(py::module_& m) {
    using basetypes2::AbsSlotsObject;
    auto cls = basetypes2::object_iface<IDispAgent, PyIDispAgent, AbsSlotsObject>(m, "_IDispAgent");
    // Cooperative: hands on to the next constructor of the object's bases, without arguments.
    def_init(cls, [](py::handle self) { basetypes2::init_next(self, g_type); });
    for (const char* n : {"_isOperating", "_isFwAgent", "_isXTaskAgent", "_agentTaskID", "_agentName"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
    const py::object N = py::none();
    cls.def("_PushMessage", &IDispAgent::PushMessage, py::arg("msg_"), py::arg("msgDump_"), py::arg("pldDump_") = N,
            py::arg("bCustomPL_") = N, py::arg("customDesCB_") = N, py::arg("callback_") = N);
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_disp_agent(m);
}

}  // namespace rv::ifdispenvoy
