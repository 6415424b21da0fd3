// Lifecycle run-state register: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc.
// _HCLZ with its flag enumeration _HCLZK. The register never logs, never fails and never
// refuses an update: a change that does not fit the current state is left out.
//
// Singleton: the first _HCLZ constructed registers itself (one compare-and-exchange, so two
// threads that construct at once agree on one); it is never replaced or removed. The
// registered object is also shown as the class attribute _HCLZ__sgltn.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcreqsvc.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::lcreqsvc {
namespace {

Kept g_class, g_flag;
/// The members a caller may use the register's own of, in place of asking by name.
NativeMembers g_members("_HCLZ", {"_HMLZBC"});
/// The registered register (an owned reference once set; never given back).
std::atomic<PyObject*> g_sgltn{nullptr};

/// The register's lock for a scope (blocks with the GIL released); keeps the lock object.
class Held {
public:
    explicit Held(const HCLZ& r) : keep_(r.l), l_(pylocks::as_rlock(keep_)) {
        if (l_ && !pylocks::rlock_acquire(*l_)) l_ = nullptr;
    }
    ~Held() {
        if (l_) pylocks::rlock_release(*l_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool held() const { return l_ != nullptr; }

private:
    py::object keep_;
    pylocks::RLock* l_;
};

bool has(int bm, int bits) { return (bm & bits) != 0; }

/// Publishes `next` (computed under the lock from `prev`); answers whether this update
/// began the shutdown (no shutdown flag before, one after).
bool publish(HCLZ& r, int prev, int next) {
    if (next != prev) r.bm.store(next, std::memory_order_release);
    return !has(prev, kShutdownBits) && has(next, kShutdownBits);
}

/// The C++ part of `self` (an _HCLZ or a Python subclass).
HCLZ& part(py::handle self) { return pyinternals::simple_part_or_cast<HCLZ>(self); }

}  // namespace

int apply_update(int bm, bool failure, bool fwssm_enabled, bool fwssm_expired, bool csds_enabled, bool csds_stopped) {
    if (failure)
        bm = (bm & ~kLcNormal) | kLcFailure;
    else if (!has(bm, kLcFailure))
        bm |= kLcNormal;
    if (fwssm_enabled && !has(bm, kFwSSMExpired)) bm |= kFwSSMRunning;
    if (fwssm_expired && has(bm, kFwSSMRunning)) bm = (bm & ~kFwSSMRunning) | kFwSSMExpired;
    if (csds_enabled && !has(bm, kCsdsStopped)) bm |= kCsdsRunning;
    if (csds_stopped && has(bm, kCsdsRunning)) bm = (bm & ~kCsdsRunning) | kCsdsStopped;
    return bm;
}

bool HCLZ::HMLZAA() { return has(word(), kLcNormal); }
bool HCLZ::HMLZAB() { return has(word(), kLcFailure); }
bool HCLZ::HMLZAC() { return has(word(), kShutdownBits); }
bool HCLZ::HMLZAD() { return has(word(), kFwSSMRunning | kFwSSMExpired); }
bool HCLZ::HMLZAE() { return has(word(), kFwSSMRunning); }
bool HCLZ::HMLZAF() { return has(word(), kFwSSMExpired); }
bool HCLZ::HMLZAG() { return has(word(), kCsdsRunning | kCsdsStopped); }
bool HCLZ::HMLZAH() { return has(word(), kCsdsRunning); }
bool HCLZ::HMLZAJ() { return has(word(), kCsdsStopped); }

py::object HCLZ::HMLZAK() {
    Held g(*this);
    return g.held() ? cph : py::object(py::none());
}

void HCLZ::update(bool failure, bool fwssm_enabled, bool fwssm_expired, bool csds_enabled, bool csds_stopped,
                  py::handle sd_phase, bool sd_by_mr) {
    rv::assert_gil_held();
    bool began = false, changed = false;
    {
        Held g(*this);
        if (!g.held()) return;
        const int prev = word();
        const int next = apply_update(prev, failure, fwssm_enabled, fwssm_expired, csds_enabled, csds_stopped);
        changed = next != prev;
        began = publish(*this, prev, next);
        if (!sd_phase.is_none()) {
            cph = py::reinterpret_borrow<py::object>(sd_phase);
            bmr = sd_by_mr;
        }
    }
    // The queues' gate has just closed: sleeping polling pops ask it again at once.
    if (began) corequeue::wake_waiters();
    if (changed) signal_state_change();  // the join's wait for the shutdown asks the flags again
}

bool HCLZ::enter_fwssm(bool failure, bool fwssm_enabled) {
    bool began = false;
    {
        Held g(*this);
        if (!g.held()) return false;
        const int prev = word();
        if (has(prev, kFwSSMRunning | kFwSSMExpired)) return false;
        began = publish(*this, prev, apply_update(prev, failure, fwssm_enabled, false, false, false));
    }
    if (began) corequeue::wake_waiters();
    signal_state_change();  // the waits for the run state ask its flags again
    return true;
}

py::handle register_class() { return loaded(g_class, "lcreqsvc"); }

py::object instance() {
    if (PyObject* r = g_sgltn.load(std::memory_order_acquire)) return py::reinterpret_borrow<py::object>(r);
    py::object made = register_class()();  // registers itself unless another got there first
    PyObject* r = g_sgltn.load(std::memory_order_acquire);
    return r ? py::reinterpret_borrow<py::object>(r) : made;
}

bool keeps_own_update(py::handle reg) {
    rv::assert_gil_held();
    return !reg.is_none() && g_members.keeps(reg, g_members.all());
}

namespace {

using PyHCLZ = iflcreqsvc::PyRegister<HCLZ>;

// The queries as host functions (the register's own bodies, not the virtual: a Python
// subclass that overrides one is found by the host before these).
py::object q_aa(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAA()); }
py::object q_ab(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAB()); }
py::object q_ac(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAC()); }
py::object q_ad(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAD()); }
py::object q_ae(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAE()); }
py::object q_af(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAF()); }
py::object q_ag(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAG()); }
py::object q_ah(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAH()); }
py::object q_aj(py::handle s) { return py::bool_(part(s).HCLZ::HMLZAJ()); }
py::object q_ak(py::handle s) { return part(s).HCLZ::HMLZAK(); }
py::object q_bb(py::handle s) { return py::bool_(has(part(s).word(), kFwSSMRunning | kCsdsRunning)); }
py::object to_string(py::handle) { return py::str(""); }
py::object str_form(py::handle) { return py::str(""); }

void bind_flags(py::handle scope) {
    g_flag.set(ClassBuilder(scope, "_HCLZK", basetypes::fw_int_flag())
                   .member("eRStIdle", kIdle)
                   .member("eRStLcNormal", kLcNormal)
                   .member("eRStLcFailure", kLcFailure)
                   .member("eRStFwSSMRunning", kFwSSMRunning)
                   .member("eRStFwSSMExpired", kFwSSMExpired)
                   .member("eRStCsdsRnunning", kCsdsRunning)
                   .member("eRStCsdsStopped", kCsdsStopped)
                   .unique()
                   .finish());
}

void bind_register(py::module_& m) {
    py::class_<HCLZ, PyHCLZ, iflcreqsvc::HCSLZ> cls(m, "_HCLZ", neutral_state<HCLZ, PyHCLZ>());
    bind_flags(cls);
    cls.attr(mangle("_HCLZ", "__sgltn").c_str()) = py::none();
    def_init(cls, [](py::handle self) {
        HCLZ& r = part(self);
        r.l = pylocks::new_rlock(lockorder::Rank::lc_request);
        r.bm.store(kIdle, std::memory_order_release);
        r.bmr = true;
        r.cph = py::none();
        PyObject* none = nullptr;
        if (g_sgltn.compare_exchange_strong(none, self.ptr(), std::memory_order_acq_rel)) {
            Py_INCREF(self.ptr());
            g_class.get().attr(mangle("_HCLZ", "__sgltn").c_str()) = self;
        }
    });
    def_noargs<&q_aa>(cls, "_HMLZAA");
    def_noargs<&q_ab>(cls, "_HMLZAB");
    def_noargs<&q_ac>(cls, "_HMLZAC");
    def_noargs<&q_ad>(cls, "_HMLZAD");
    def_noargs<&q_ae>(cls, "_HMLZAE");
    def_noargs<&q_af>(cls, "_HMLZAF");
    def_noargs<&q_ag>(cls, "_HMLZAG");
    def_noargs<&q_ah>(cls, "_HMLZAH");
    def_noargs<&q_aj>(cls, "_HMLZAJ");
    def_noargs<&q_ak>(cls, "_HMLZAK");
    def_noargs<&q_bb>(cls, "_HMLZBB");
    cls.def_static("_HMLZBA", &instance);
    cls.def(
        "_HMLZBC",
        [](py::handle self, py::handle bFailure_, py::handle bFwssmEnabled_, py::handle bFwssmExpired_,
           py::handle bCsdsEnabled_, py::handle bCsdsStopped_, py::handle sdPhase_, py::handle bSDByMR) {
            part(self).update(truth(bFailure_), truth(bFwssmEnabled_), truth(bFwssmExpired_), truth(bCsdsEnabled_),
                              truth(bCsdsStopped_), sdPhase_, truth(bSDByMR));
        },
        py::arg("bFailure_") = false, py::arg("bFwssmEnabled_") = false, py::arg("bFwssmExpired_") = false,
        py::arg("bCsdsEnabled_") = false, py::arg("bCsdsStopped_") = false, py::arg("sdPhase_") = py::none(),
        py::arg("bSDByMR") = true);
    cls.def(
        "_HMLZBD",
        [](py::handle self, py::handle bFailure_, py::handle bFwssmEnabled_) {
            return part(self).enter_fwssm(truth(bFailure_), truth(bFwssmEnabled_));
        },
        py::arg("bFailure_") = false, py::arg("bFwssmEnabled_") = true);
    def_noargs<&to_string>(cls, "_HCLZ__ToString");
    def_noargs<&str_form>(cls, "__str__");
    cls.def_property_readonly(mangle("_HCLZ", "__l").c_str(), [](py::handle self) { return part(self).l; })
        .def_property_readonly(mangle("_HCLZ", "__bm").c_str(),
                               [](py::handle self) { return g_flag.get()(part(self).word()); })
        .def_property_readonly(mangle("_HCLZ", "__cph").c_str(),
                               [](py::handle self) {
                                   HCLZ& r = part(self);
                                   Held g(r);
                                   return r.cph;
                               })
        .def_property_readonly(mangle("_HCLZ", "__bMR").c_str(), [](py::handle self) {
            HCLZ& r = part(self);
            Held g(r);
            return r.bmr;
        });
    iflcreqsvc::register_exact_part(cls, [](void* v) -> iflcreqsvc::HCSLZ* { return static_cast<HCLZ*>(v); });
    g_class.set(cls);
    g_members.bind(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc");
    bind_register(m);
}

}  // namespace rv::lcreqsvc
