// Test-only module: classes made with the binding toolkit, checked from the tests.
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/docs.hpp"
#include "rv/hostran.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

#include <pybind11/stl.h>

#include <deque>
#include <map>

namespace {

/// A framework object defined outside the object model's module: its hooks are methods
/// bound under the protocol's names.
struct Resource : rv::basetypes2::AbsSlotsObject {
    int cleanups = 0;
    std::string name;
};

PyObject* g_error = nullptr;  // ProbeError, raised from C++; kept for the process

/// A class whose hot members a table answers, and one whose table answers the exact class only.
struct Gauge {
    int value = 7;
};
struct ExactGauge {
    int value = 8;
};
/// A class without an instance dictionary of its own (a Python subclass's dictionary is the host's).
struct PlainGauge {
    int value = 9;
};
rv::NativeMembers g_gauge_members("rvtest.Gauge", {"ping", "value"});
rv::NativeMembers g_plain_gauge_members("rvtest.PlainGauge", {"ping"});
rv::NativeMembers g_exact_gauge_members("rvtest.ExactGauge", {"ping"}, rv::NativeMembers::Classes::exact);
/// A table whose engine class is never bound (as one whose module is not loaded yet).
rv::NativeMembers g_unbound_members("rvtest.Unbound", {"ping"});
/// The reads of a class attribute `published`: through the class's chain, and its own dictionary.
rv::ClassAttribute g_published("published");
rv::ClassAttribute g_published_own("published", rv::ClassAttribute::Scope::own);
rv::ClassAttribute g_published_entry("published", rv::ClassAttribute::Scope::entry);
/// A module function table of this module's `module_ping` and `module_pong`.
rv::ModuleFunctions g_probe_functions("rvtest.toolkit_probe", {"module_ping", "module_pong"});
/// The state of the dictionary noted last by `dict_note`.
rv::hostapi::DictState g_noted_dict;
/// The remembered reads of the entry "a" that `entry_a` answers from.
rv::DictEntryReads<2> g_entry_a_reads;

rv::NativeMembers* table_named(const std::string& name) {
    for (rv::NativeMembers* t : rv::NativeMembers::tables())
        if (name == t->table()) return t;
    throw py::key_error(name);
}

uint64_t member_bits(rv::NativeMembers& t, const std::vector<std::string>& members) {
    uint64_t need = 0;
    for (const std::string& n : members) {
        size_t i = 0;
        while (i < t.names().size() && t.names()[i] != n) ++i;
        if (i == t.names().size()) throw py::key_error(n);
        need |= rv::NativeMembers::bit(static_cast<int>(i));
    }
    return need;
}

/// A bound class whose methods are given twice (overloads chained through the sibling look-up).
struct Siblings {};

}  // namespace

PYBIND11_MODULE(toolkit_probe, m) {
    // The framework-object classes it binds derive from the object roots: load them first.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    // An integer enumeration with a C++ property, a static and a class method.
    py::object color = rv::ClassBuilder(m, "Color", rv::host("enum", "IntEnum"))
                           .member("eRed", 1)
                           .member("eGreen", 2)
                           .def_property_readonly("compactName", &rv::compact_name)
                           .def_property_readonly("isRed", [](py::handle s) { return rv::int_value(s) == 1; })
                           .def_static("Count", []() { return 2; })
                           .def_classmethod("First", [](py::object cls) { return cls(1); })
                           .unique()
                           .finish();

    // A class with a nested enumeration and a nested flag set.
    py::object outer =
        rv::ClassBuilder(m, "Outer", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).slots({}).finish();
    rv::ClassBuilder(outer, "Inner", rv::host("enum", "Enum")).member("eA", 1).member("eB", 2).finish();
    rv::ClassBuilder(outer, "Bits", rv::host("enum", "IntFlag"))
        .member("bfA", 1)
        .member("bfB", 2)
        .def_property_readonly("compactName", &rv::compact_name)
        .finish();

    // An enumeration of the given members on `base`, made with member() or bulk_member(): (name,
    // value) a member, (name, value, kind) a property, a _missing_ classmethod answering the member
    // of that value, an instance method, or else a plain class attribute, given between them.
    m.def("make_enum", [m](const std::string& name, py::handle base, py::list members, bool bulk, bool unique) {
        rv::ClassBuilder b(py::handle(m), name.c_str(), base);
        if (!bulk) b.members_in_namespace();
        for (py::handle item : members) {
            auto pair = py::reinterpret_borrow<py::tuple>(item);
            const std::string n = pair[0].cast<std::string>();
            const long long v = pair[1].cast<long long>();
            const std::string kind = pair.size() > 2 ? pair[2].cast<std::string>() : "";
            if (kind == "prop")  // a property given between them
                b.attr(n.c_str(), rv::host("builtins", "property")(py::cpp_function([v](py::handle) { return v; })));
            else if (kind == "missing")  // a _missing_ answering the member of value v
                b.def_classmethod(n.c_str(), [v](py::object cls, py::handle) { return rv::enum_member(cls, v); });
            else if (kind == "method")  // an instance method attached to the class once made
                b.def(n.c_str(), [v](py::handle) { return v; });
            else if (pair.size() > 2)  // a class attribute of a plain value given between the members
                b.attr(n.c_str(), py::int_(v));
            else
                b.member(n.c_str(), v);
        }
        b.def_property_readonly("twice",
                                [](py::handle self) { return py::int_(2 * rv::int_value(self.attr("_value_"))); });
        if (unique) b.unique();
        return b.finish();
    });

    // Duplicate values under the uniqueness check must be refused.
    m.def("make_duplicate_enum", [m]() {
        return rv::ClassBuilder(py::handle(m), "Dup", rv::host("enum", "IntEnum"))
            .member("eX", 1)
            .member("eY", 1)
            .unique()
            .finish();
    });

    // A class on a host base with slots, __init__, a method and a property.
    rv::ClassBuilder(m, "Counter", rv::host("collections", "UserDict"))
        .slots({"_step"})
        .def_init(
            [](py::object self, int step) {
                rv::host("collections", "UserDict").attr("__init__")(self);
                self.attr("_step") = step;
            },
            py::arg("step") = 1)
        .def("bump",
             [](py::object self, const std::string& key) {
                 py::object data = self.attr("data");
                 long long v = data.contains(key) ? data[py::str(key)].cast<long long>() : 0;
                 data[py::str(key)] = v + self.attr("_step").cast<long long>();
                 return data[py::str(key)];
             })
        .def_property_readonly("step", [](py::object self) { return self.attr("_step"); })
        .finish();

    // An exception class with a C++ __init__ and a raiser.
    g_error = rv::ClassBuilder(m, "ProbeError", py::handle(PyExc_Exception))
                  .def_init(
                      [](py::object self, py::object msg, int code) {
                          py::handle(PyExc_Exception).attr("__init__")(self, msg);
                          self.attr("code") = code;
                      },
                      py::arg("msg"), py::arg("code") = 0)
                  .finish()
                  .release()
                  .ptr();
    m.def("raise_probe", [](const std::string& msg, int code) { rv::raise(py::handle(g_error), msg, code); });
    m.def("classify", [](py::function f) {
        try {
            f();
        } catch (py::error_already_set& e) {
            if (e.matches(py::handle(g_error))) return std::string("probe");
            throw;
        }
        return std::string("none");
    });
    // Overloads chained by pybind11's def through its sibling look-up: on the module, on a bound
    // class (a method and a static), and on a scope the test gives (a module or a subclass of
    // Siblings), where what the name already holds decides.
    m.def("sibling_pick", [](int) { return "int"; });
    m.def("sibling_pick", [](const std::string&) { return "str"; });
    py::class_<Siblings>(m, "Siblings")
        .def(py::init<>())
        .def("pick", [](Siblings&, int) { return "int"; })
        .def("pick", [](Siblings&, const std::string&) { return "str"; })
        .def_static("spick", [](int) { return "int"; })
        .def_static("spick", [](const std::string&) { return "str"; });
    m.def("def_on_module", [](py::module_ scope, const char* name) {
        scope.def(
            name, [](int) { return "int"; }, "First.");
        scope.def(
            name, [](const std::string&) { return "str"; }, "Second.");
    });
    m.def("def_on_class", [](py::handle cls, const char* name) {
        auto c = py::reinterpret_borrow<py::class_<Siblings>>(cls);
        c.def(name, [](Siblings&, int) { return "int"; });
        c.def(name, [](Siblings&, const std::string&) { return "str"; });
    });
    m.def("mangle", &rv::mangle);
    // Addresses of C++ parts registered for `obj` (None: for all instances).
    m.def("registered_addresses",
          [](py::handle obj) { return rv::pyinternals::registered_addresses(obj.is_none() ? nullptr : obj.ptr()); });
    // Addresses of C++ parts registered for the instances at the addresses `ids` (their id()s),
    // alive or not: what other threads of the process make and free meanwhile is not counted.
    m.def("registered_for_ids", [](const std::vector<uintptr_t>& ids) {
        size_t n = 0;
        for (uintptr_t id : ids) n += rv::pyinternals::registered_addresses(reinterpret_cast<PyObject*>(id));
        return n;
    });
    // The debug count of names used through NM: count_names(True) switches it on and sets it
    // to zero, count_names(False) switches it off; names_used() reads it.
    m.def("count_names", [](bool on) {
        rv::names_used(true);
        rv::g_count_names.store(on, std::memory_order_relaxed);
    });
    m.def("names_used", [] { return rv::names_used(); });
    m.def("names_used_by_name", [] { return rv::names_used_by_name(); });
    m.def("use_name", [] { return py::reinterpret_borrow<py::object>(NM("used_by_the_probe")); });
    // A value made by `make` at the first use of slot `key` and kept: with `keep` the first one
    // kept wins (rv::Kept::keep), else it is set (rv::Kept::set, a fault when another use set
    // it while `make` ran).
    m.def("kept_on_first_use", [](const std::string& key, py::function make, bool keep) {
        static auto* slots = new std::map<std::string, rv::Kept>();
        auto it = slots->find(key);
        if (it != slots->end() && it->second) return py::reinterpret_borrow<py::object>(it->second.get());
        py::object v = make();
        rv::Kept& k = (*slots)[key];
        if (keep) return py::reinterpret_borrow<py::object>(k.keep(std::move(v)));
        k.set(std::move(v));
        return py::reinterpret_borrow<py::object>(k.get());
    });
    // A value made by `make` on the first use of slot `key` (rv::Lazy): made once, however many
    // threads ask at the same time.
    m.def("lazy_on_first_use", [](const std::string& key, py::function make) {
        static auto* slots = new std::map<std::string, rv::Lazy>();
        return py::reinterpret_borrow<py::object>((*slots)[key].get([&] { return make(); }));
    });
    // A class with neutral state whose __init__ is pybind11's constructor: refused.
    m.def("bind_constructor_on_neutral_state", [](py::module_ scope) {
        struct Counter {
            int n = 0;
        };
        py::class_<Counter>(scope, "Counter", rv::neutral_state<Counter>()).def(py::init<>());
        rv::pyinternals::check_inits();
    });

    auto resource = rv::basetypes2::object_class<Resource, rv::basetypes2::AbsSlotsObject>(m, "Resource");
    rv::def_init(
        resource,
        [](py::handle self, std::string name) {
            rv::basetypes2::init_root(self);
            self.cast<Resource&>().name = std::move(name);
        },
        py::arg("name") = "res");
    resource.def("_CleanUp", [](Resource& r) { ++r.cleanups; })
        .def("_ToString", [](Resource& r) { return "Resource(" + r.name + ")"; })
        .def_readonly("cleanups", &Resource::cleanups);
    (void)color;

    // The member tables: the C++ part that a table answers for an object, and what a class keeps.
    py::class_<Gauge> gauge(m, "Gauge", py::dynamic_attr());
    gauge.def(py::init<>()).def("ping", [](Gauge&) { return "own"; }).def_property_readonly("value", [](Gauge& g) {
        return g.value;
    });
    g_gauge_members.bind(gauge);
    py::class_<ExactGauge> exact_gauge(m, "ExactGauge", py::dynamic_attr());
    exact_gauge.def(py::init<>()).def("ping", [](ExactGauge&) { return "own"; });
    g_exact_gauge_members.bind(exact_gauge);
    py::class_<PlainGauge> plain_gauge(m, "PlainGauge", rv::neutral_state<PlainGauge>());
    rv::def_init(plain_gauge, [](py::handle) {});
    plain_gauge.def("ping", [](PlainGauge&) { return "own"; });
    g_plain_gauge_members.bind(plain_gauge);
    // Where `obj` keeps its own attributes: "values" (beside the object, no dictionary made),
    // "dict" or "none".
    m.def("attribute_store", [](py::handle obj) {
        const rv::hostapi::OwnAttributes own(obj.ptr());
        return own.dict() ? "dict" : own.empty() ? "none" : "values";
    });
    // The value of the C++ part that the table of `obj`'s engine class answers for `members`,
    // None for none.
    m.def("native_value", [](py::handle obj, const std::vector<std::string>& members) -> py::object {
        if (PyObject_IsInstance(obj.ptr(), g_plain_gauge_members.cls().ptr()) == 1) {
            PlainGauge* g = g_plain_gauge_members.native<PlainGauge>(obj, member_bits(g_plain_gauge_members, members));
            return g ? py::object(py::int_(g->value)) : py::none();
        }
        if (PyObject_IsInstance(obj.ptr(), g_exact_gauge_members.cls().ptr()) == 1) {
            ExactGauge* g = g_exact_gauge_members.native<ExactGauge>(obj, member_bits(g_exact_gauge_members, members));
            return g ? py::object(py::int_(g->value)) : py::none();
        }
        Gauge* g = g_gauge_members.native<Gauge>(obj, member_bits(g_gauge_members, members));
        return g ? py::object(py::int_(g->value)) : py::none();
    });
    // Runs a step that throws `kind` ("host": a ValueError, "pybind": py::value_error, "std": a
    // std::out_of_range, "other": an int, "none": nothing) in a noexcept scope, through
    // run_reporting_unraisable or (`current`) report_unraisable in the step's handler: anything
    // that left the scope would end the process. Answers whether the step ended without one.
    m.def("unraisable_in_noexcept", [](const std::string& kind, bool current) {
        const auto step = [&kind] {
            if (kind == "host") {
                PyErr_SetString(PyExc_ValueError, "a host failure");
                throw py::error_already_set();
            }
            if (kind == "pybind") throw py::value_error("a pybind11 failure");
            if (kind == "std") throw std::out_of_range("a C++ failure");
            if (kind == "other") throw 42;
        };
        return [&]() noexcept {
            if (!current) return rv::run_reporting_unraisable("the probe's step", step);
            try {
                step();
                return true;
            } catch (...) {
                rv::report_unraisable("the probe's handler");
                return false;
            }
        }();
    });
    m.def("keeps", [](const std::string& table, py::handle obj, const std::vector<std::string>& members) {
        rv::NativeMembers& t = *table_named(table);
        return t.keeps(obj, member_bits(t, members));
    });
    // The engine's answer for `obj.<member>()` through `table`: the C++ part's where it keeps the
    // member ("own"), else the member called by the table's name.
    m.def("call_member", [](const std::string& table, py::handle obj, const std::string& member) -> py::object {
        rv::NativeMembers& t = *table_named(table);
        const uint64_t need = member_bits(t, {member});
        if (t.keeps(obj, need)) return py::str("own");
        int i = 0;
        while (rv::NativeMembers::bit(i) != need) ++i;
        return obj.attr(t.name(i))();
    });
    // Documents class `cls` as the public surface does: its docstring and constructor signature.
    m.def("document_class", [](py::handle cls, const std::string& params, const std::string& text) {
        rv::docs::cls(cls, params.c_str(), text.c_str());
    });
    // Attaches `value` to exactly the class `cls` in the table named `table`; what is attached to a
    // class there (None: nothing).
    m.def("attach", [](const std::string& table, py::handle cls, long value) {
        static std::deque<long> values;  // attached for the process's life
        values.push_back(value);
        cls.inc_ref();
        table_named(table)->attach(reinterpret_cast<PyTypeObject*>(cls.ptr()), &values.back());
    });
    m.def("attached", [](const std::string& table, py::handle cls) -> py::object {
        const void* v = table_named(table)->attached(reinterpret_cast<PyTypeObject*>(cls.ptr()));
        return v ? py::object(py::int_(*static_cast<const long*>(v))) : py::object(py::none());
    });
    // How many times the table named `table` worked out a class's answer so far.
    m.def("native_computations", [](const std::string& table) { return table_named(table)->computations(); });
    // Every table bound so far (the engine's, once their modules are loaded): its index among the
    // tables, name, class and members.
    m.def("native_tables", [] {
        py::list out;
        const auto& tables = rv::NativeMembers::tables();
        for (size_t i = 0; i < tables.size(); ++i)
            if (tables[i]->cls())
                out.append(py::make_tuple(i, tables[i]->table(), tables[i]->cls(), tables[i]->names()));
        return out;
    });
    // The module function table: whether `obj` is this module keeping its own module_ping.
    m.def("module_ping", [] { return "own"; });
    m.def("module_pong", [] { return "own"; });
    g_probe_functions.bind(m);
    m.def("module_keeps_ping",
          [](py::handle obj) { return g_probe_functions.keeps(obj, rv::ModuleFunctions::bit(0)); });
    // Whether `obj` is this module keeping its own functions of `names` (module_ping, module_pong).
    m.def("module_keeps", [](py::handle obj, const std::vector<std::string>& names) {
        uint64_t need = 0;
        for (const std::string& n : names)
            need |= rv::ModuleFunctions::bit(n == "module_ping" ? 0 : n == "module_pong" ? 1 : 63);
        return g_probe_functions.keeps(obj, need);
    });
    // A dictionary's state: `dict_note(d)` notes the state `d` is in, `dict_unchanged(d)` answers
    // whether `d` is the dictionary noted last and still in that state.
    m.def("dict_note", [](py::dict d) { g_noted_dict = rv::hostapi::DictState::of(d.ptr()); });
    m.def("dict_unchanged", [](py::dict d) { return g_noted_dict.holds(d.ptr()); });
    // `entry_a(d)`: d's entry "a" (None where it holds none) as the remembered reads answer it.
    m.def("entry_a", [](py::dict d) {
        static const rv::Kept key = rv::Kept::interned("a");
        PyObject* e = g_entry_a_reads.find(d.ptr(), key.ptr());
        return e ? py::reinterpret_borrow<py::object>(e) : py::object(py::none());
    });
    // Adds a watcher (which does nothing) to `d` where the host has dictionary watchers: whether it did.
    m.def("watch_dict", [](py::dict d) {
#if PY_VERSION_HEX >= 0x030C0000
        static const int watcher =
            PyDict_AddWatcher([](PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) { return 0; });
        if (watcher < 0 || PyDict_Watch(watcher, d.ptr()) < 0) throw py::error_already_set();
        return true;
#else
        (void)d;
        return false;
#endif
    });
    // What a remembered read of `published` on `cls` answers: (True, value), or (False, None) where
    // the read is to be made by name (the chain) or the class's own dictionary has no entry.
    m.def("class_attribute", [](py::handle cls, bool own) {
        PyObject* v = (own ? g_published_own : g_published).read(cls.ptr());
        return py::make_tuple(v != nullptr, v ? py::reinterpret_borrow<py::object>(v) : py::none());
    });
    // The same through the entry of the class's chain (a descriptor as it stands).
    m.def("class_attribute_entry", [](py::handle cls) {
        PyObject* v = g_published_entry.read(cls.ptr());
        return py::make_tuple(v != nullptr, v ? py::reinterpret_borrow<py::object>(v) : py::none());
    });
    // The members of the table with index `index` that class `cls` keeps.
    m.def("kept_members", [](size_t index, py::handle cls) {
        rv::NativeMembers& t = *rv::NativeMembers::tables().at(index);
        const uint64_t kept = t.kept_members(reinterpret_cast<PyTypeObject*>(cls.ptr()));
        std::vector<std::string> out;
        for (size_t i = 0; i < t.names().size(); ++i)
            if (kept & rv::NativeMembers::bit(static_cast<int>(i))) out.push_back(t.names()[i]);
        return out;
    });
    // Whether an answer carried over road `road` (taken with the arguments `a`, `b`) still stands
    // afterwards: each road that may run Python code or give the GIL up refuses it.
    m.def("carried_stands_after", [](const std::string& road, py::object a, py::object b) {
        rv::hostran::Carried<int> answer("toolkit_probe:road", 1);
        if (road == "getattr_or_none") {
            rv::getattr_or_none(a, b);
        } else if (road == "by_name") {
            rv::by_name(a, b);
        } else if (road == "call_by_name") {
            rv::call_by_name(a, b);
        } else if (road == "call_method") {
            rv::call_method(a, b);
        } else if (road == "call_host") {
            rv::call_host(a);
        } else if (road == "call_host_vector") {
            PyObject* args[] = {b.ptr()};
            rv::call_host_vector(a, args, 1);
        } else if (road == "by_name_or_none") {
            rv::by_name_or_none(a, b);
        } else if (road == "instance_of") {
            rv::instance_of(a, b);
        } else if (road == "call_method_vector") {
            PyObject* args[] = {a.ptr()};
            rv::call_method_vector(b, args, 1);
        } else if (road == "call_app") {
            rv::call_app(a);
        } else if (road == "dict_item") {
            rv::dict_item(a, b);
        } else if (road == "compare") {
            rv::compare(a, b, Py_EQ);
        } else if (road == "truth") {
            rv::truth(a);
        } else if (road == "release") {  // of what the factory `a` made, held here alone or not
            py::object made = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(a.ptr()));
            if (!made) throw py::error_already_set();
            answer.set(1);
            rv::release(made);
        } else if (road == "nogil") {
            rv::NoGil nogil;
        } else if (road == "wait") {
            rv::Event e;
            e.wait(rv::Deadline::in(0.001));
        } else if (road == "host_call") {  // a host call the engine makes of its own: no road by itself
            py::object r = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(a.ptr()));
            if (!r) throw py::error_already_set();
        } else {
            throw py::value_error(road);
        }
        return answer.valid();
    });
    // Runs `f` (Python code) with a host call that takes no road, while an answer is carried: the
    // answer still counts as standing, which the checked mode reports (a road left without its
    // advance). Answers whether it stood.
    m.def("carry_over_unadvanced", [](py::handle f) {
        rv::hostran::Carried<int> answer("toolkit_probe:unadvanced", 1);
        py::object r = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(f.ptr()));
        if (!r) throw py::error_already_set();
        return answer.valid();
    });
    // Reads a carried answer's value after a road was taken (the checked mode reports the read).
    m.def("read_refused_answer", [] {
        rv::hostran::Carried<int> answer("toolkit_probe:refused", 5);
        rv::hostran::advance();
        return answer.get();
    });
}
