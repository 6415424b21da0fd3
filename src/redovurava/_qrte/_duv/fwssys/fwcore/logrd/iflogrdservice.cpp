// Log-reader service interface: the module redovurava._qrte._duv.fwssys.fwcore.logrd.iflogrdservice.
//
// _ILogRDService holds no state and enforces nothing: each of its four operations accepts its
// arguments and answers None. The log-reader service derives from it after its framework
// service base; the agent calls a service's _AddLR and _FlushBacklog by position.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/iflogrdservice.hpp"

#include <vector>

#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::iflogrdservice {

ILogRDService::~ILogRDService() = default;

namespace {

Kept g_type;

struct Exact {
    PyTypeObject* type;
    ExactOps ops;
};
/// Filled at load with the GIL held (a class or two), read with the GIL held.
std::vector<Exact>& exacts() {
    rv::assert_gil_held();
    static auto* e = new std::vector<Exact>();
    return *e;
}
const ExactOps* ops_of(py::handle svc) {
    PyTypeObject* t = Py_TYPE(svc.ptr());
    for (const Exact& e : exacts())
        if (e.type == t) return &e.ops;
    return nullptr;
}

void bind_interface(py::module_& m) {
    py::class_<ILogRDService> cls(m, "_ILogRDService", neutral_state<ILogRDService>());
    cls.attr("__doc__") = "The log-reader service as the log-reader agent and the lifecycle manager see it.";
    def_init(cls, [](py::handle) {});
    cls.def("_IsPMEnabled", [](py::handle) { return py::none(); });
    cls.def(
        "_AddLR", [](py::handle, py::handle) { return py::none(); }, py::arg("logRec_"));
    cls.def(
        "_FlushBacklog", [](py::handle, py::handle, py::handle) { return py::none(); }, py::arg("backlog_"),
        py::arg("bHLEnabled_"));
    cls.def("_EnablePM", [](py::handle) { return py::none(); });
    g_type.set(cls);
}

}  // namespace

py::handle service_type() { return loaded(g_type, "iflogrdservice"); }

void register_exact(py::handle cls, ExactOps ops) {
    cls.inc_ref();  // kept with its entry for the process's life
    exacts().push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), ops});
}

void add_lr(py::handle svc, py::handle line) {
    if (const ExactOps* o = ops_of(svc)) return o->add_lr(svc, line);
    PyObject* r = PyObject_CallMethodObjArgs(svc.ptr(), NM("_AddLR").ptr(), line.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void flush_backlog(py::handle svc, py::handle backlog, py::handle hl) {
    if (const ExactOps* o = ops_of(svc)) return o->flush_backlog(svc, backlog, hl);
    svc.attr(NM("_FlushBacklog"))(backlog, hl);
}

void end_run(py::handle svc) {
    if (const ExactOps* o = ops_of(svc)) o->end_run(svc);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    bind_interface(m);
}

}  // namespace rv::iflogrdservice
