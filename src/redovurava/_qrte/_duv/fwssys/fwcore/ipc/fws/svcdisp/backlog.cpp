// Dispatcher service: the backlog's parts. _DeliveryRetryMap counts failed deliveries per agent
// task; _DispBackLogItem holds one undelivered message with the targets still to be served (and
// its retry map, made on its first use from the targets' seeds).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"
#include "rv/pyinternals.hpp"

namespace rv::svcdisp::internal {
namespace {

// The classes' own __init__: while a class keeps it, the dispatcher makes its instances directly
// (the type's allocation and the constructor's body); once it is replaced, the class is called.
// The direct making runs the class's allocation itself: the exact class only. An item that keeps
// its class's own _CleanUp is cleaned up in C++. The item class's cleaned-up flag, asked with its
// __init__, lets the direct making set the new item's flag in its part.
enum InitMember { kInit, kCleanUp, kFlag };
NativeMembers g_map_members("_DeliveryRetryMap", {"__init__"}, NativeMembers::Classes::exact);
NativeMembers g_item_members("_DispBackLogItem", {"__init__", "_CleanUp", bt2::kFlagName},
                             NativeMembers::Classes::exact);
constexpr uint64_t bit(InitMember m) { return NativeMembers::bit(m); }

/// Whether the class `cls` of table `t` still constructs with its own __init__.
bool constructs_with_own_init(NativeMembers& t, py::handle cls) { return t.type_keeps(cls, bit(kInit)); }

// Items cleaned up by the retry cycle serve the next ones the dispatcher makes (the backlog's
// burst makes and drops one per waiting message).
pyinternals::SpareInstances<256> g_spare_items;
// The room of a list of targets that a kept item held, for the next message whose targets wait
// (spare_targets): a waiting target then costs the sender no allocation.
std::vector<BacklogItem::Tgt> g_spare_targets;

/// Whether the item is cleaned up, its fields all as its clean-up leaves them.
bool cleaned_up(const BacklogItem& it) {
    return it.flag.ptr() == Py_True && it.dm.is_none() && it.uid.is_none() && it.m.is_none() && it.rm.is_none() &&
           it.at.is_none() && it.dp.is_none() && it.bX.is_none() && it.cb.is_none() && it.tg.empty();
}

/// Sets `field` to `v` (a new reference), the value it held dropped after.
inline void set_field(O& field, py::handle v) {
    if (field.ptr() == v.ptr()) return;  // (a kept item's None fields mostly stay None)
    O was = std::move(field);
    field = py::reinterpret_borrow<O>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Mapping helpers: a dict (fast) or any mapping.

/// The value under `key`, or null when there is none.
O map_get(py::handle map, py::handle key) {
    if (PyDict_Check(map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<O>(v) : O();
    }
    int has = PySequence_Contains(map.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::reinterpret_borrow<O>(map)[key] : O();
}
void map_set(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
void map_del(py::handle map, py::handle key) {
    if (PyObject_DelItem(map.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// _DeliveryRetryMap: failed deliveries per agent task id against a threshold. No lock: its
// owner uses it only under its own mutex.

RetryMap& mpart(py::handle self) { return pyinternals::part_of_class<RetryMap>(self, g_map_cls); }

/// Sets the threshold `mr` (with its native value where it has one).
void set_threshold(RetryMap& m, O mr) {
    m.mr = std::move(mr);
    m.mr_native = false;
    if (!PyLong_CheckExact(m.mr.ptr())) return;
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(m.mr.ptr(), &overflow);
    if (overflow != 0 || (r == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return;
    }
    m.mr_value = r;
    m.mr_native = true;
}

bool reached(const RetryMap& m, py::handle count) {
    if (m.mr.is_none()) return false;
    // Two ints within the native range (the counts this map makes, the thresholds it is given)
    // compared as such; anything else by the host's comparison.
    if (m.mr_native && PyLong_CheckExact(count.ptr())) {
        int over_c = 0;
        const long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &over_c);
        if (over_c == 0) return c >= m.mr_value;
    }
    return compare(count, m.mr, Py_GE);
}

/// Whether the map holds no agent: a dict of its own that is empty (nothing to look up).
bool map_empty(const RetryMap& m) {
    return m.map.is_none() || (PyDict_CheckExact(m.map.ptr()) && PyDict_GET_SIZE(m.map.ptr()) == 0);
}

bool map_is_threshold_reached(RetryMap& m, py::handle atid) {
    if (atid.is_none() || map_empty(m)) return false;
    if (PyDict_CheckExact(m.map.ptr())) {
        PyObject* d = m.map.ptr();
        // A dict of its own: a count that is an int is compared in place (nothing runs between
        // the look-up and the compare); any other is held while the host compares it. A plain int
        // id's look-up is answered again while the dictionary stays as it was.
        PyObject* c = nullptr;
        if (PyLong_CheckExact(atid.ptr())) {
            c = m.count_read.find(d, atid.ptr());
        } else {
            c = PyDict_GetItemWithError(d, atid.ptr());
            if (!c && PyErr_Occurred()) throw py::error_already_set();
        }
        if (!c) return false;
        if (m.mr_native && PyLong_CheckExact(c)) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (overflow == 0) return n >= m.mr_value;
        }
        return reached(m, py::reinterpret_borrow<O>(c));
    }
    O c = map_get(m.map, atid);
    return c && reached(m, c);
}

bool map_update(RetryMap& m, py::handle atid, bool warn) {
    if (atid.is_none()) return false;
    static const Kept kOne(py::int_(1));
    O c;
    if (m.map.is_none()) {
        m.map = py::dict();
        c = py::reinterpret_borrow<O>(kOne.get());
    } else {
        O before = map_get(m.map, atid);
        if (before) {
            PyObject* sum = PyNumber_Add(before.ptr(), kOne.ptr());
            if (!sum) throw py::error_already_set();
            c = py::reinterpret_steal<O>(sum);
        } else {
            c = py::reinterpret_borrow<O>(kOne.get());
        }
    }
    map_set(m.map, atid, c);
    if (warn && !m.mr.is_none() && compare(c, m.mr, Py_EQ))
        log_warn(text(tid::eLogMsg_SvcDispatcher_TID_012).attr("format")(m.mr, atid));
    return reached(m, c);
}

O map_update_by_list(RetryMap& m, py::handle tasks) {
    if (m.map.is_none()) return py::none();
    O keys = py::reinterpret_steal<O>(PySequence_List(m.map.ptr()));
    if (!keys) throw py::error_already_set();
    for (py::handle k : keys) {
        int in = PySequence_Contains(tasks.ptr(), k.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) map_del(m.map, k);
    }
    py::list out;
    static const Kept kOne(py::int_(1));
    O left = py::reinterpret_steal<O>(PySequence_List(m.map.ptr()));
    if (!left) throw py::error_already_set();
    for (py::handle k : left) {
        PyObject* sum = PyNumber_Add(map_get(m.map, k).ptr(), kOne.ptr());
        if (!sum) throw py::error_already_set();
        O c = py::reinterpret_steal<O>(sum);
        map_set(m.map, k, c);
        if (reached(m, c)) out.append(k);
    }
    if (out.empty()) return py::none();
    return std::move(out);
}

void map_remove(RetryMap& m, py::handle atid) {
    if (atid.is_none() || map_empty(m)) return;
    if (map_get(m.map, atid)) map_del(m.map, atid);
}

void map_clean_up(py::handle self) {
    RetryMap& m = mpart(self);
    if (!m.map.is_none()) {
        O d = std::move(m.map);
        m.map = py::none();
        meth(d, NM("clear"));
    }
    set_threshold(m, py::none());
}

void map_init(py::handle self, O maxRetry_, O map_) {
    RetryMap& m = mpart(self);
    set_threshold(m, std::move(maxRetry_));
    m.map = std::move(map_);
    bt2::init_root(self);
}

/// _DeliveryRetryMap(maxRetry_, map_).
O new_retry_map(py::handle maxRetry_, py::handle map_) {
    if (!constructs_with_own_init(g_map_members, g_map_cls)) return g_map_cls.get()(maxRetry_, map_);
    O m = pyinternals::allocate(g_map_cls);
    map_init(m, py::reinterpret_borrow<O>(maxRetry_), py::reinterpret_borrow<O>(map_));
    return m;
}

void bind_retry_map(py::handle scope) {
    auto cls = bt2::object_class<RetryMap, bt2::AbsSlotsObject>(scope, "_DeliveryRetryMap");
    cls.attr("__doc__") = "Failed deliveries per agent task id, against a threshold.";
    def_init(cls, &map_init, py::arg("maxRetry_"), py::arg("map_") = py::none());
    cls.def(
        "_IsThresholdReached", [](py::handle self, py::handle a) { return map_is_threshold_reached(mpart(self), a); },
        py::arg("agentTID_"));
    cls.def(
        "_UpdateMap", [](py::handle self, py::handle a, py::handle w) { return map_update(mpart(self), a, truth(w)); },
        py::arg("agentTID_"), py::arg("bWarn_") = true);
    cls.def(
        "_UpdateMapByList", [](py::handle self, py::handle l) { return map_update_by_list(mpart(self), l); },
        py::arg("lstTasks_"));
    cls.def(
        "_RemoveTask", [](py::handle self, py::handle a) { map_remove(mpart(self), a); }, py::arg("agentTID_"));
    def_noargs<&map_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &map_clean_up);
    cls.def_property_readonly(mangle("_DeliveryRetryMap", "__mr").c_str(), [](py::handle s) { return mpart(s).mr; });
    cls.def_property_readonly(mangle("_DeliveryRetryMap", "__map").c_str(), [](py::handle s) { return mpart(s).map; });
    g_map_cls.set(cls);
    g_map_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// _DispBackLogItem: one undelivered message with the targets still to be served.

BacklogItem& ipart(py::handle self) { return pyinternals::part_of_class<BacklogItem>(self, g_item_cls); }

/// Empties a targets' container: a plain list in place, any other container by its own clear.
void clear_targets(py::handle at) {
    if (PyList_CheckExact(at.ptr())) {
        if (PyList_SetSlice(at.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
    } else {
        meth(at, NM("clear"));
    }
}

/// The targets as the container Python code has seen holds them now, each with the task id and
/// seed it had (a target found twice takes the first one's).
void sync_targets(BacklogItem& it) {
    if (it.at.is_none()) return;
    O seq = py::reinterpret_steal<O>(PySequence_List(it.at.ptr()));
    if (!seq) throw py::error_already_set();
    std::vector<BacklogItem::Tgt> now;
    now.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(seq.ptr()); ++k) {
        py::handle t = PyList_GET_ITEM(seq.ptr(), k);
        BacklogItem::Tgt e{py::reinterpret_borrow<O>(t), py::none(), 0};
        for (const auto& was : it.tg)
            if (was.t.is(t)) {
                e.atid = was.atid;
                e.seed = was.seed;
                break;
            }
        now.push_back(std::move(e));
    }
    it.tg = std::move(now);
}

/// Python code hands the item `at` (None or an empty container: no targets) as its targets.
void adopt_targets(BacklogItem& it, O at) {
    it.at = std::move(at);
    if (it.at.is_none())
        it.tg.clear();
    else
        sync_targets(it);
}

/// The targets after a retry: `kept`, when `changed` (else they are the ones held before). The
/// container Python code saw is emptied and dropped then (the next read makes a new one).
void keep_targets(BacklogItem& it, std::vector<BacklogItem::Tgt>&& kept, bool changed) {
    if (changed && !it.at.is_none()) {
        O at = std::move(it.at);
        it.at = py::none();
        clear_targets(at);
    }
    it.tg = std::move(kept);
}

/// _dispatchTargets: the container Python code saw, else a new list of the targets (which
/// Python code has seen from then on); None without targets.
O item_targets(py::handle self) {
    BacklogItem& it = ipart(self);
    if (!it.at.is_none() || it.tg.empty()) return it.at;
    py::list l(static_cast<Py_ssize_t>(it.tg.size()));
    for (size_t k = 0; k < it.tg.size(); ++k)
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(k), O(it.tg[k].t).release().ptr());
    it.at = l;
    return std::move(l);
}

/// The item's retry map, made on its first use from the seeds of the targets it has then.
O& item_retry_map(BacklogItem& it) {
    if (it.seeded) {
        it.seeded = false;
        py::dict seeds;
        for (const auto& e : it.tg)
            if (!e.atid.is_none()) seeds[e.atid] = e.seed;
        it.rm = new_retry_map(py::int_(kMaxRetryCount), seeds);
    }
    return it.rm;
}

/// The item's fields but its targets and retry map.
void fill_item(BacklogItem& it, py::handle bXMsg_, py::handle msgUID_, py::handle msgDump_, py::handle pldDump_,
               py::handle bCustomPL_, py::handle customDesCB_) {
    set_field(it.m, Py_None);
    set_field(it.bC, bCustomPL_);
    set_field(it.bX, bXMsg_);
    set_field(it.uid, msgUID_);
    set_field(it.dm, msgDump_);
    set_field(it.dp, pldDump_);
    set_field(it.cb, customDesCB_);
}

void item_init(py::handle self, O bXMsg_, O msgUID_, O msgDump_, O lstDispTgt_, O retryMap_, O pldDump_, O bCustomPL_,
               O customDesCB_) {
    bt2::init_root(self);
    BacklogItem& it = ipart(self);
    it.rm = new_retry_map(py::int_(kMaxRetryCount), retryMap_);
    it.seeded = false;
    it.tg.clear();
    it.at = std::move(lstDispTgt_);
    fill_item(it, bXMsg_, msgUID_, msgDump_, pldDump_, bCustomPL_, customDesCB_);
}

/// _DispBackLogItem(bXMsg_, msgUID_, msgDump_, lstDispTgt_, retryMap_, pldDump_=, bCustomPL_=,
/// customDesCB_=) for the targets `tg` (their seeds give the retry map): while the class keeps
/// its own __init__, made directly with the targets held in C++ and the retry map made on its
/// first use; else by calling the class with a list of the targets and a dictionary of the seeds.
O new_backlog_item(py::handle bX, py::handle uid, py::handle dump, std::vector<BacklogItem::Tgt>&& tg, py::handle pld,
                   py::handle bC, py::handle des, BacklogItem*& part) {
    // (one question for the class's own __init__ and the root's own flag member)
    const bool own_flag = g_item_members.type_keeps(g_item_cls, bit(kInit) | bit(kFlag));
    if (!own_flag && !constructs_with_own_init(g_item_members, g_item_cls)) {
        py::list targets;
        py::dict seeds;
        for (const auto& e : tg) {
            targets.append(e.t);
            seeds[e.atid] = e.seed;
        }
        O item = g_item_cls.get()(bX, uid, dump_bytes(dump), targets, seeds, py::arg("pldDump_") = pld,
                                  py::arg("bCustomPL_") = bC, py::arg("customDesCB_") = des);
        BacklogItem& it = ipart(item);
        sync_targets(it);
        for (size_t k = 0; k < it.tg.size() && k < tg.size(); ++k)
            if (it.tg[k].t.is(tg[k].t)) it.tg[k].atid = tg[k].atid;
        part = &it;
        return item;
    }
    // A kept item is cleaned up (give_back_item): every field but those set below is as a new
    // item has it, so that only its flag is made new again.
    O item = g_spare_items.take();
    const bool kept = bool(item);
    if (!kept) item = pyinternals::allocate(g_item_cls);
    BacklogItem& it = ipart(item);
    if (kept) it.flag = O();
    if (own_flag)
        bt2::init_root_on(it);  // the root's flag, in the part (what init_root finds for such a class)
    else
        bt2::init_root(item);
    fill_item(it, bX, uid, dump, pld, bC, des);
    it.tg.swap(tg);  // `tg` gets the item's room, empty: kept for the next waiting targets
    if (tg.capacity() > 0 && g_spare_targets.capacity() == 0) g_spare_targets.swap(tg);
    it.seeded = true;
    part = &it;
    return item;
}

std::vector<BacklogItem::Tgt> spare_targets() { return std::move(g_spare_targets); }

void give_back_item(O& item) {
    if (!item || !g_item_cls || Py_TYPE(item.ptr()) != reinterpret_cast<PyTypeObject*>(g_item_cls.ptr())) return;
    if (!cleaned_up(ipart(item))) return;
    g_spare_items.give(item, g_item_cls);
}

O item_message(py::handle self) {
    BacklogItem& it = ipart(self);
    if (it.uid.is_none()) return py::none();
    if (!it.m.is_none()) return it.m;
    O msg = deserialize_msg(it.bX, it.uid, it.dm, it.dp, it.bC, it.cb);
    if (it.m.is_none() && !it.uid.is_none()) it.m = msg;
    return it.m;
}

/// The agent task id of a target's dispatch agent (None without agent).
O target_atid(py::handle t) {
    O agent, cb;
    if (!dispcatalog::native_target(t, agent, cb, nullptr)) agent = get(t, NM("_dispatchAgent"));
    return agent.is_none() ? O(py::none()) : runnablecore::agent_task_id(agent);
}

/// The task id of the receiver of the target `e`: its agent's, else the one it had when it
/// came into the backlog (none when neither is known).
O known_atid(const BacklogItem::Tgt& e) {
    O atid = target_atid(e.t);
    return atid.is_none() ? e.atid : atid;
}

O item_update_targets(py::handle self, py::handle lst) {
    BacklogItem& it = ipart(self);
    sync_targets(it);
    O rm = item_retry_map(it);
    py::list ids;
    for (py::handle t : lst) ids.append(target_atid(t));
    O given_up = py::none();
    O r = rm.is_none() ? O(py::none()) : map_update_by_list(mpart(rm), ids);
    if (!r.is_none()) {
        py::list out;
        py::list keep;
        for (py::handle t : lst) {
            int in = PySequence_Contains(r.ptr(), target_atid(t).ptr());
            if (in < 0) throw py::error_already_set();
            (in ? out : keep).append(t);
        }
        // The given list itself loses the targets given up.
        if (PySequence_SetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX, keep.ptr()) < 0) throw py::error_already_set();
        given_up = std::move(out);
    }
    O before = it.at;
    if (!before.is_none() && !before.is(lst)) meth(before, NM("clear"));
    adopt_targets(it, py::len(lst) == 0 ? O(py::none()) : py::reinterpret_borrow<O>(lst));
    return given_up;
}

void item_clean_up(py::handle self) {
    BacklogItem& it = ipart(self);
    if (it.dm.is_none()) return;
    if (!it.m.is_none()) {
        O msg = std::move(it.m);
        it.m = py::none();
        if (!it.dp.is_none()) meth(msg, NM("AttachPayload"), py::none());
        bt2::clean_up(msg);
    }
    it.dp = py::none();
    it.dm = py::none();
    it.tg.clear();
    it.seeded = false;
    if (!it.at.is_none()) {
        O at = std::move(it.at);
        it.at = py::none();
        clear_targets(at);
    }
    if (!it.rm.is_none()) {
        O rm = std::move(it.rm);
        it.rm = py::none();
        bt2::clean_up(rm);
    }
    it.bX = it.cb = it.uid = py::none();
}

bool item_clean_up_in_cpp(py::handle item) {
    if (!g_item_members.keeps(item, bit(kCleanUp))) return false;
    const BacklogItem& it = ipart(item);
    // Its message, a targets' container other than a list, or its retry map would be asked by name.
    if (!it.m.is_none() || !it.rm.is_none() || !(it.at.is_none() || PyList_CheckExact(it.at.ptr()))) return false;
    bt2::clean_up_with(item, &item_clean_up);
    return true;
}

/// The item's dump as bytes (a local message held in its place turned into them once).
O item_dump(py::handle self) {
    BacklogItem& it = ipart(self);
    if (xmsgcoreimpl::is_local_copy(it.dm)) it.dm = dump_bytes(it.dm);
    return it.dm;
}

void bind_item(py::handle scope) {
    auto cls = bt2::object_class<BacklogItem, bt2::AbsSlotsObject>(scope, "_DispBackLogItem");
    cls.attr("__doc__") = "One undelivered message of the dispatcher's backlog, with the targets still to serve.";
    cls.attr("_MAX_RETRY_COUNT") = kMaxRetryCount;
    const O N = py::none();
    def_init(cls, &item_init, py::arg("bXMsg_"), py::arg("msgUID_"), py::arg("msgDump_"), py::arg("lstDispTgt_"),
             py::arg("retryMap_"), py::arg("pldDump_") = N, py::arg("bCustomPL_") = N, py::arg("customDesCB_") = N);
    cls.def_property_readonly("_msgUID", [](py::handle s) { return ipart(s).uid; });
    cls.def_property_readonly("_msgDump", &item_dump);
    cls.def_property_readonly("_pldDump", [](py::handle s) { return ipart(s).dp; });
    cls.def_property_readonly("_bCustomPayload", [](py::handle s) { return ipart(s).bC; });
    cls.def_property_readonly("_customDesCallback", [](py::handle s) { return ipart(s).cb; });
    cls.def_property_readonly("_dispatchTargets", &item_targets);
    cls.def_property_readonly("_message", &item_message);
    cls.def("_UpdateDispTargetList", &item_update_targets, py::arg("lstDispTgt_"));
    cls.def("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    def_noargs<&item_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &item_clean_up);
    cls.def_property_readonly(mangle("_DispBackLogItem", "__at").c_str(), &item_targets);
    cls.def_property_readonly(mangle("_DispBackLogItem", "__rm").c_str(),
                              [](py::handle s) { return item_retry_map(ipart(s)); });
    static const std::pair<const char*, O BacklogItem::*> kFields[] = {
        {"__m", &BacklogItem::m},     {"__bC", &BacklogItem::bC}, {"__bX", &BacklogItem::bX},
        {"__uid", &BacklogItem::uid}, {"__dp", &BacklogItem::dp}, {"__cb", &BacklogItem::cb}};
    for (auto& f : kFields) {
        auto field = f.second;
        cls.def_property_readonly(mangle("_DispBackLogItem", f.first).c_str(),
                                  [field](py::handle s) { return ipart(s).*field; });
    }
    cls.def_property_readonly(mangle("_DispBackLogItem", "__dm").c_str(), &item_dump);
    g_item_cls.set(cls);
    g_item_members.bind(cls);
}

}  // namespace rv::svcdisp::internal
