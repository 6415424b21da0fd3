// Framework queue: the module redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"

namespace rv::corequeue {
namespace {

constexpr long long kMinSize = 2, kDefaultSize = 200, kDefaultWaitMS = 50;
enum Option : int { kOptNone = 0, kOptException = 1, kOptBlock = 2 };

Kept g_type, g_option;

/// The entries and their guard. Entries are Python objects: they are added and dropped with
/// the GIL held; a waiter without the GIL only moves one out (no reference count change).
/// The wait mutex guards short C++ sections only.
struct Store {
    std::mutex m;
    std::condition_variable cv;
    std::deque<py::object> q;
};

/// _CoreQueue: without a store (neutral state, failed construction, after clean-up) the
/// queue is invalid: it refuses pushes and answers none and zero.
struct CoreQueue : basetypes2::AbsSlotsObject {
    std::shared_ptr<Store> st;
    long long capacity = 0;  // 0: unbounded
    int option = kOptNone;
    bool fifo = true;
    py::object opt = py::none();

    size_t size() const {
        if (!st) return 0;
        std::lock_guard<std::mutex> l(st->m);
        return st->q.size();
    }
    bool push(py::object e) {
        std::shared_ptr<Store> s = st;
        if (!s) return false;
        std::lock_guard<std::mutex> l(s->m);
        if (capacity > 0 && static_cast<long long>(s->q.size()) >= capacity) return false;
        s->q.push_back(std::move(e));
        s->cv.notify_one();
        return true;
    }
    /// Takes the next entry into `out` (with `m` held).
    bool take(Store& s, py::object& out) const {
        if (s.q.empty()) return false;
        if (fifo) {
            out = std::move(s.q.front());
            s.q.pop_front();
        } else {
            out = std::move(s.q.back());
            s.q.pop_back();
        }
        return true;
    }
    py::object pop_nowait() {
        std::shared_ptr<Store> s = st;
        py::object out;
        if (!s) return py::none();
        std::lock_guard<std::mutex> l(s->m);
        return take(*s, out) ? out : py::none();
    }
    /// Waits up to `ms` for an entry (GIL released while blocked); none when none came.
    py::object pop_wait(long long ms) {
        std::shared_ptr<Store> s = st;
        if (!s) return py::none();
        py::object out;
        bool got = wait_until(s->m, s->cv, Deadline::in(ms / 1000.0), [&] { return take(*s, out); });
        return got ? out : py::none();
    }
};

CoreQueue& part(py::handle self) { return self.cast<CoreQueue&>(); }

void clean_up(CoreQueue& q) {
    std::shared_ptr<Store> s = std::move(q.st);
    q.opt = py::none();
    if (!s) return;
    std::deque<py::object> dropped;
    {
        std::lock_guard<std::mutex> l(s->m);
        dropped.swap(s->q);
        s->cv.notify_all();
    }
}

void construct(py::handle self, py::handle optFlags_, py::handle maxSize_, py::handle bFIFO_) {
    basetypes2::init_root(self);
    CoreQueue& q = part(self);
    auto give_up = [&] { basetypes2::clean_up(self); };
    int option = kOptNone;
    if (!optFlags_.is_none()) {
        if (!py::isinstance(optFlags_, g_option)) return give_up();
        option = static_cast<int>(int_value(optFlags_));
        if (option & kOptBlock) option = kOptBlock;  // blocking wins over raising
    }
    py::object size = py::reinterpret_borrow<py::object>(maxSize_);
    if (size.is_none()) size = py::int_(option == kOptNone ? 0 : kMinSize);
    if (!basekit::is_instance(size, host("builtins", "int"), true)) return give_up();
    if (!basekit::check_min_range(size, py::int_(0), true)) return give_up();
    long long n = int_value(size);
    if (n == 1) {
        logfront::log_bad_use_ec(coreerrorcodes::code(ec::FE_00454),
                                 coretdbengine::get_text(tid::eLogMsg_CoreQueue_TID_005));
        return give_up();
    }
    if (option != kOptNone && n == 0) {
        logfront::log_bad_use_ec(coreerrorcodes::code(ec::FE_00455),
                                 coretdbengine::get_text(tid::eLogMsg_CoreQueue_TID_006));
        return give_up();
    }
    q.fifo = truth(bFIFO_);
    q.capacity = n;
    q.option = option;
    q.opt = g_option.get()(option);
    q.st = std::make_shared<Store>();
}

py::object create(int option, py::handle maxSize_, py::handle bFIFO_) {
    py::object q = loaded(g_type, "corequeue")(g_option.get()(option), maxSize_, bFIFO_);
    return part(q).st ? q : py::none();
}

void bind_queue(py::module_& m) {
    auto cls = basetypes2::object_class<CoreQueue, basetypes2::AbsSlotsObject>(m, "_CoreQueue");
    g_option.set(ClassBuilder(cls, "EQOption", basetypes::fw_int_flag())
                     .member("eNone", kOptNone)
                     .member("eExceptionOnQueueSize", kOptException)
                     .member("eBlockOnQueueSize", kOptBlock)
                     .finish());
    const py::object N = py::none();
    def_init(cls, &construct, py::arg("optFlags_") = N, py::arg("maxSize_") = N, py::arg("bFIFO_") = true);
    cls.def_static("GetFiniteQueueMinSize", [] { return kMinSize; })
        .def_static("GetFiniteQueueDefaultSize", [] { return kDefaultSize; })
        .def_static(
            "CreateInstance", [](py::handle s, py::handle f) { return create(kOptNone, s, f); },
            py::arg("maxSize_") = N, py::arg("bFIFO_") = true)
        .def_static(
            "CreateInstanceBlockingOnSize", [](py::handle s, py::handle f) { return create(kOptBlock, s, f); },
            py::arg("maxSize_") = N, py::arg("bFIFO_") = true)
        .def_static(
            "CreateInstanceExceptionOnSize", [](py::handle s, py::handle f) { return create(kOptException, s, f); },
            py::arg("maxSize_") = N, py::arg("bFIFO_") = true)
        .def_property_readonly("qsize", [](CoreQueue& q) { return q.size(); })
        .def_property_readonly(
            "capacity",
            [](CoreQueue& q) -> py::object { return q.st ? py::object(py::int_(q.capacity)) : py::object(py::none()); })
        .def_property_readonly("isEmpty", [](CoreQueue& q) { return q.size() == 0; })
        .def_property_readonly(
            "isFull", [](CoreQueue& q) { return q.capacity > 0 && static_cast<long long>(q.size()) == q.capacity; })
        .def_property_readonly("isFIFO", [](CoreQueue& q) { return q.fifo; })
        .def_property_readonly("isBlockingOnQueueSize", [](CoreQueue& q) { return q.st && q.option == kOptBlock; })
        .def_property_readonly("isRaisingExceptionOnQueueSize",
                               [](CoreQueue& q) { return q.st && q.option == kOptException; })
        .def(
            "PushNowait", [](CoreQueue& q, py::object e) { return q.push(std::move(e)); }, py::arg("elem_"))
        .def("PopNowait", [](CoreQueue& q) { return q.pop_nowait(); })
        .def(
            "PopBlockingQueue",
            [](CoreQueue& q, py::handle sleepTimeMS_) -> py::object {
                if (!q.st || q.option != kOptBlock) {
                    vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00529));
                    return py::none();
                }
                long long ms = kDefaultWaitMS;
                if (!sleepTimeMS_.is_none()) {
                    double v = py::float_(py::reinterpret_borrow<py::object>(sleepTimeMS_));
                    if (v > 0) ms = static_cast<long long>(v);
                }
                return q.pop_wait(ms);
            },
            py::arg("sleepTimeMS_") = N)
        .def("_CleanUp", [](CoreQueue& q) { clean_up(q); })
        .def("_ToString", [](py::handle) { return py::str(""); });
    g_type.set(cls);
}

}  // namespace

py::handle queue_type() { return loaded(g_type, "corequeue"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_queue(m);
}

}  // namespace rv::corequeue
