// The platform's lock types under the engine's names (see pylocks.hpp).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"

#include <structmember.h>

#include <cmath>
#include <memory>
#include <new>
#include <type_traits>

namespace rv::pylocks {

// Defines three Python heap types, a re-entrant lock, a semaphore and a bounded semaphore, each
// embedding its C++ state in the Python object. Python methods and C++ callers (through as_rlock
// and as_semaphore) thus work on the same state. An acquire first tries without waiting, then
// checks its arguments, then may enter a wait that counts itself in `waiters`, shares one lazily
// made WaitCore and retries after each wake-up. The types are created together on the first
// request for one of them, with the GIL held, and kept in globals. Methods report errors by
// returning null, while the functions for C++ callers throw.
constexpr const char* kHomeModule = "redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb";

namespace {

/// The object header (standard layout, so that the weak-reference slot has an offset).
struct Head {
    // The object header comes first so that a PyObject* can be cast to this struct. A static
    // type's zero-initialised fields are not available here, so `weakrefs` is set by hand in
    // generic_new.
    PyObject_HEAD PyObject* weakrefs;
};
// The state sits inside the object, so a pointer to it is good only while the Python object lives.
template <class State>
struct Object : Head {
    State state;
};
using RLockObject = Object<RLock>;
using SemObject = Object<Semaphore>;

PyTypeObject* g_rlock = nullptr;
PyTypeObject* g_sem = nullptr;
PyTypeObject* g_bsem = nullptr;

/// Counts a waiter for the life of the scope (wake-ups are sent only while there is one).
struct Waiting {
    // The count goes up before the waiter's first test of the state, so a give that comes after a
    // failed test finds a waiter to wake.
    explicit Waiting(WaitState& s) : s_(s) { s_.waiters.fetch_add(1); }
    // Runs also when the wait ends with an exception, so the count cannot stay too high.
    ~Waiting() { s_.waiters.fetch_sub(1); }
    WaitState& s_;
};

// Answers null, so that a method can set the error and leave in one `return raise(...)`.
PyObject* raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    return nullptr;
}

/// Maximum span of a timed wait, as the host's threading.TIMEOUT_MAX.
double timeout_max() { return static_cast<double>(PY_TIMEOUT_MAX) / 1e6; }

// --- common ------------------------------------------------------------------------------

template <class State>
PyObject* generic_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc also takes a reference to the heap type, which generic_dealloc gives back.
    auto* self = reinterpret_cast<Object<State>*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // tp_alloc returns raw zeroed memory and runs no constructor, so the state is built in place;
    // generic_dealloc calls the matching destructor by hand.
    new (&self->state) State();
    self->weakrefs = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

// The order matters: leave the collector, clear weak references, tell the order checker, destroy
// the state, free the memory, and only then drop the type.
template <class State>
void generic_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<Object<State>*>(o);
    PyTypeObject* type = Py_TYPE(o);
    // Weak-reference callbacks below may run Python code and start a collection, which must not
    // visit an object that is being torn down.
    PyObject_GC_UnTrack(o);
    // Done while the state is still whole, because the callbacks can run arbitrary code.
    if (self->weakrefs) PyObject_ClearWeakRefs(o);
    if constexpr (std::is_same_v<State, RLock>) {
        // destroyed while held: the holder's give can no longer reach it
        const long long owner = self->state.owner.load();
        // Owner 0 means free and needs no note. Otherwise the checker is told by one of two calls,
        // depending on whether the destroying thread is itself the holder.
        if (owner == taskkit::cur_thread_runtime_id())
            lockorder::forgotten_by_holder(&self->state, self->state.rank);
        else if (owner != 0)
            lockorder::forgotten(&self->state, self->state.rank);
    }
    self->state.~State();
    type->tp_free(o);
    // Each instance of a heap type owns a reference to its type. It goes last, since tp_free is
    // read from the type.
    Py_DECREF(type);
}

// Instances of heap types must report their type to the collector, or a cycle through a Python
// subclass could never be freed.
int generic_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    return 0;
}

// Stands in as __reduce_ex__, so copy.copy fails with the same TypeError as pickling.
PyObject* refuse_pickle(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

/// Parses (blocking, timeout) of an acquire given by position or keyword.
bool parse_acquire(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** blocking,
                   PyObject** timeout) {
    // The index of a name is also its position, so both ways of passing an argument fill the same
    // slot of `vals`.
    static const char* const names[] = {"blocking", "timeout"};
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "acquire() takes at most 2 arguments (%zd given)", nargs);
        return false;
    }
    // Borrowed references. A slot left null means "not given", and each caller applies its own
    // default.
    PyObject* vals[2] = {nullptr, nullptr};
    for (Py_ssize_t i = 0; i < nargs; ++i) vals[i] = args[i];
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int idx = -1;
            for (int n = 0; n < 2; ++n)
                if (PyUnicode_CompareWithASCIIString(key, names[n]) == 0) idx = n;
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "acquire() got an unexpected keyword argument '%U'", key);
                return false;
            }
            // Catches an argument given both ways, as in acquire(True, blocking=False).
            if (vals[idx]) {
                PyErr_Format(PyExc_TypeError, "acquire() got multiple values for argument '%s'", names[idx]);
                return false;
            }
            // In the fastcall convention keyword values follow the positional ones. For
            // acquire(True, timeout=2), nargs is 1 and kwnames is ("timeout",), so the value 2 is
            // args[1 + 0] and lands in vals[1].
            vals[idx] = args[nargs + k];
        }
    }
    *blocking = vals[0];
    *timeout = vals[1];
    return true;
}

// --- _PyRLock ----------------------------------------------------------------------------

RLock& rlock_of(PyObject* o) { return reinterpret_cast<RLockObject*>(o)->state; }

/// acquire(blocking=True, timeout=-1), with the refusals of the host's re-entrant lock.
PyObject* rlock_acquire_m(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    RLock& l = rlock_of(self);
    // The common `with lock:` case: a lock that is free or already held by this thread is taken
    // with no parsing and no deadline.
    if (nargs == 0 && !kwnames && rlock_try(l, taskkit::cur_thread_runtime_id())) Py_RETURN_TRUE;
    PyObject *b = nullptr, *t = nullptr;
    if (!parse_acquire(args, nargs, kwnames, &b, &t)) return nullptr;
    bool blocking = true;
    if (b) {
        // The truth test may run Python code and raise, hence the third answer, below zero.
        int r = PyObject_IsTrue(b);
        if (r < 0) return nullptr;
        blocking = r != 0;
    }
    double timeout = -1;
    if (t) {
        timeout = PyFloat_AsDouble(t);
        // -1 is both a legal timeout and PyFloat_AsDouble's error value, so only the error
        // indicator tells them apart.
        if (timeout == -1 && PyErr_Occurred()) return nullptr;
    }
    // acquire(False, -1) passes, since -1 equals the default; acquire(False, 0) is refused.
    if (!blocking && timeout != -1) return raise(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    // Exactly -1 means no limit; another negative number such as -0.5 is an error here, whereas
    // the semaphore's acquire treats it as 0.
    if (timeout < 0 && timeout != -1) return raise(PyExc_ValueError, "timeout value must be positive");
    if (timeout > timeout_max()) return raise(PyExc_OverflowError, "timeout value is too large");
    // A default Deadline stands for a wait without limit.
    Deadline d = timeout < 0 ? Deadline() : Deadline::in(timeout);
    try {
        // A C++ exception must not pass through the interpreter's C frames, so it is turned back
        // into the Python error indicator and a null result.
        return PyBool_FromLong(rlock_acquire(l, d, blocking));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* rlock_release_m(PyObject* self, PyObject*) {
    if (!rlock_release(rlock_of(self))) return raise(PyExc_RuntimeError, "cannot release un-acquired lock");
    Py_RETURN_NONE;
}

// Ignores the exception details and answers None, so an exception raised in the `with` body goes
// on.
PyObject* rlock_exit(PyObject* self, PyObject*) { return rlock_release_m(self, nullptr); }

PyObject* rlock_is_owned(PyObject* self, PyObject*) {
    RLock& l = rlock_of(self);
    return PyBool_FromLong(l.owner.load() == taskkit::cur_thread_runtime_id());
}

PyObject* rlock_recursion_count(PyObject* self, PyObject*) {
    RLock& l = rlock_of(self);
    // `count` belongs to the holder, so a thread that does not hold the lock gets 0 rather than
    // another thread's depth.
    return PyLong_FromLongLong(l.owner.load() == taskkit::cur_thread_runtime_id() ? l.count : 0);
}

/// For condition variables: releases completely, answering (count, owner).
PyObject* rlock_release_save(PyObject* self, PyObject*) {
    RLock& l = rlock_of(self);
    if (l.owner.load() != taskkit::cur_thread_runtime_id() || l.count == 0)
        return raise(PyExc_RuntimeError, "cannot release un-acquired lock");
    // Both are read while the lock is still held; after the release another thread may own it.
    long long count = l.count, owner = l.owner.load();
    // Flattens the nesting so that one release frees the lock. With count 3, the answer is (3,
    // owner), the count becomes 1 and the release below ends the hold.
    l.count = 1;
    rlock_release(l);
    return Py_BuildValue("(LL)", count, owner);
}

// Takes the pair that _release_save answered. The saved owner is parsed but not used: the calling
// thread becomes the holder. It must not hold the lock already, because the count is overwritten,
// not added to.
PyObject* rlock_acquire_restore(PyObject* self, PyObject* state) {
    long long count = 0, owner = 0;
    if (!PyArg_ParseTuple(state, "LL:_acquire_restore", &count, &owner)) return nullptr;
    RLock& l = rlock_of(self);
    try {
        rlock_acquire(l);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    // Restores the nesting depth over the single hold just taken: a saved count of 3 again needs
    // three releases.
    l.count = count;
    Py_RETURN_NONE;
}

// Forces the lock free whoever held it. In a forked child only the forking thread lives on, so
// another holder could never release it.
PyObject* rlock_at_fork_reinit(PyObject* self, PyObject*) {
    RLock& l = rlock_of(self);
    if (l.owner.load() != 0) lockorder::given(&l, l.rank);
    l.owner.store(0);
    l.count = 0;
    Py_RETURN_NONE;
}

/// Number of threads waiting to take (for tests that must know a taker is blocked).
PyObject* waiters_of(PyObject* self, void*) {
    // Serves the lock and both semaphore types through one cast, so WaitState has to stay at the
    // start of either state.
    return PyLong_FromLong(reinterpret_cast<Object<WaitState>*>(self)->state.waiters.load());
}

PyObject* rlock_repr(PyObject* self) {
    RLock& l = rlock_of(self);
    // Read once, so that the word "locked" and the printed owner agree even if the lock changes
    // hands meanwhile.
    long long owner = l.owner.load();
    return PyUnicode_FromFormat("<%s %s object owner=%lld count=%lld at %p>", owner ? "locked" : "unlocked",
                                Py_TYPE(self)->tp_name, owner, owner ? l.count : 0LL, self);
}

// __enter__ is the acquire method itself, so `with lock as x` binds True and not the lock. The
// cast through `void (*)()` is needed because fastcall methods have another signature than
// PyCFunction.
PyMethodDef rlock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&rlock_acquire_m)),
     METH_FASTCALL | METH_KEYWORDS, "acquire(blocking=True, timeout=-1) -> bool"},
    {"release", &rlock_release_m, METH_NOARGS, "Releases the lock once; only its holder may."},
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&rlock_acquire_m)),
     METH_FASTCALL | METH_KEYWORDS, "Takes the lock."},
    {"__exit__", &rlock_exit, METH_VARARGS, "Gives the lock."},
    {"_is_owned", &rlock_is_owned, METH_NOARGS, nullptr},
    {"_recursion_count", &rlock_recursion_count, METH_NOARGS, nullptr},
    {"_release_save", &rlock_release_save, METH_NOARGS, nullptr},
    {"_acquire_restore", &rlock_acquire_restore, METH_O, nullptr},
    {"_at_fork_reinit", &rlock_at_fork_reinit, METH_NOARGS, nullptr},
    {"__reduce_ex__", &refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef rlock_getset[] = {{"_waiters", &waiters_of, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Type creation reads this special member to learn where the weak-reference list lies; without it
// instances could not be weakly referenced.
PyMemberDef rlock_members[] = {{"__weaklistoffset__", T_PYSSIZET, offsetof(Head, weakrefs), READONLY, nullptr},
                               {nullptr, 0, 0, 0, nullptr}};

PyObject* rlock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // A subclass's own __init__ takes what arguments it likes.
    if (type == g_rlock && (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))))
        return raise(PyExc_TypeError, "_PyRLock takes no arguments");
    return generic_new<RLock>(type, args, kwargs);
}

PyType_Slot rlock_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&rlock_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&generic_dealloc<RLock>)},
                             {Py_tp_traverse, reinterpret_cast<void*>(&generic_traverse)},
                             {Py_tp_repr, reinterpret_cast<void*>(&rlock_repr)},
                             {Py_tp_methods, rlock_methods},
                             {Py_tp_members, rlock_members},
                             {Py_tp_getset, rlock_getset},
                             {Py_tp_doc, const_cast<char*>("The platform's re-entrant lock.")},
                             {0, nullptr}};

// --- _PySemaphore, _PyBoundedSemaphore --------------------------------------------------

Semaphore& sem_of(PyObject* o) { return reinterpret_cast<SemObject*>(o)->state; }

// Python subclasses of the bounded type count as bounded too.
bool is_bounded_type(PyObject* self) { return PyObject_TypeCheck(self, g_bsem); }

int sem_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"value", nullptr};
    PyObject* v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Semaphore", const_cast<char**>(kw), &v)) return -1;
    // A call with no value gives one permit.
    long long value = 1;
    if (v) {
        value = PyLong_AsLongLong(v);
        if (value == -1 && PyErr_Occurred()) return -1;
    }
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "semaphore initial value must be >= 0");
        return -1;
    }
    Semaphore& s = sem_of(self);
    s.value.store(value);
    // A bound of -1 means unbounded. _PyBoundedSemaphore(3) starts with value 3 and bound 3;
    // _PySemaphore(3) with value 3 and bound -1.
    s.bound = is_bounded_type(self) ? value : -1;
    return 0;
}

PyObject* sem_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = generic_new<Semaphore>(type, args, kwargs);
    if (self) {
        // Sets the defaults before __init__ runs, so a Python subclass that does not call the base
        // __init__ still has one permit and the bound that fits its type.
        sem_of(self).value.store(1);
        sem_of(self).bound = PyType_IsSubtype(type, g_bsem) ? 1 : -1;
    }
    return self;
}

/// acquire(blocking=True, timeout=None), with the refusals of the host's semaphores.
PyObject* sem_acquire_m(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Semaphore& s = sem_of(self);
    // A free permit is taken here without any parsing when no arguments are given.
    if (nargs == 0 && !kwnames && sem_try(s)) Py_RETURN_TRUE;
    PyObject *b = nullptr, *t = nullptr;
    if (!parse_acquire(args, nargs, kwnames, &b, &t)) return nullptr;
    bool blocking = true;
    if (b) {
        int r = PyObject_IsTrue(b);
        if (r < 0) return nullptr;
        blocking = r != 0;
    }
    // An explicit None is the same as no timeout: `d` stays the default and the wait has no limit.
    if (t == Py_None) t = nullptr;
    // Stricter than the lock's acquire: with blocking false, a timeout of any value but None is
    // refused, even -1.
    if (!blocking && t) return raise(PyExc_ValueError, "can't specify timeout for non-blocking acquire");
    Deadline d;
    if (t) {
        double timeout = PyFloat_AsDouble(t);
        if (timeout == -1 && PyErr_Occurred()) return nullptr;
        // A negative timeout counts as already run out: -5 becomes 0.0.
        d = Deadline::in(std::isnan(timeout) ? timeout : (timeout < 0 ? 0.0 : timeout));
    }
    try {
        return PyBool_FromLong(sem_acquire(s, d, blocking));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* sem_release_m(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    long long n = 1;
    PyObject* arg = nullptr;
    if (nargs > 1) return raise(PyExc_TypeError, "release() takes at most 1 argument");
    if (nargs == 1) arg = args[0];
    if (kwnames) {
        // The one keyword accepted is `n`, and not together with a positional value.
        if (PyTuple_GET_SIZE(kwnames) != 1 || PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "n") ||
            arg)
            return raise(PyExc_TypeError, "release() takes one optional argument n");
        // No positional argument was given at this point, so nargs is 0 and the keyword's value is
        // args[0].
        arg = args[nargs];
    }
    if (arg) {
        n = PyLong_AsLongLong(arg);
        if (n == -1 && PyErr_Occurred()) return nullptr;
    }
    // Zero and negative numbers stop here, so a release can never lower the count.
    if (n < 1) return raise(PyExc_ValueError, "n must be one or more");
    if (!sem_release(sem_of(self), n)) return raise(PyExc_ValueError, "Semaphore released too many times");
    Py_RETURN_NONE;
}

// With nargs 0 and no keywords the null `args` is never read, and one permit is given.
PyObject* sem_exit(PyObject* self, PyObject*) { return sem_release_m(self, nullptr, 0, nullptr); }

PyObject* sem_value(PyObject* self, void*) { return PyLong_FromLongLong(sem_of(self).value.load()); }

PyObject* sem_initial_value(PyObject* self, void*) { return PyLong_FromLongLong(sem_of(self).bound); }

PyObject* sem_repr(PyObject* self) {
    Semaphore& s = sem_of(self);
    // Zero is a valid bound, so the test is >= 0: a bounded semaphore made with 0 prints
    // value=0/0.
    if (s.bound >= 0)
        return PyUnicode_FromFormat("<%s at %p: value=%lld/%lld>", Py_TYPE(self)->tp_name, self, s.value.load(),
                                    s.bound);
    return PyUnicode_FromFormat("<%s at %p: value=%lld>", Py_TYPE(self)->tp_name, self, s.value.load());
}

PyMethodDef sem_methods[] = {{"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sem_acquire_m)),
                              METH_FASTCALL | METH_KEYWORDS, "acquire(blocking=True, timeout=None) -> bool"},
                             {"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sem_release_m)),
                              METH_FASTCALL | METH_KEYWORDS, "release(n=1): gives n permits."},
                             {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sem_acquire_m)),
                              METH_FASTCALL | METH_KEYWORDS, "Takes a permit."},
                             {"__exit__", &sem_exit, METH_VARARGS, "Gives a permit."},
                             {"__reduce_ex__", &refuse_pickle, METH_O, nullptr},
                             {nullptr, nullptr, 0, nullptr}};

PyGetSetDef sem_getset[] = {{"_value", &sem_value, nullptr, nullptr, nullptr},
                            {"_waiters", &waiters_of, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};
// Holds only what the bounded type adds; `_value` and `_waiters` are inherited from _PySemaphore.
PyGetSetDef bsem_getset[] = {{"_initial_value", &sem_initial_value, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef sem_members[] = {{"__weaklistoffset__", T_PYSSIZET, offsetof(Head, weakrefs), READONLY, nullptr},
                             {nullptr, 0, 0, 0, nullptr}};

PyType_Slot sem_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&sem_new)},
                           {Py_tp_init, reinterpret_cast<void*>(&sem_init)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&generic_dealloc<Semaphore>)},
                           {Py_tp_traverse, reinterpret_cast<void*>(&generic_traverse)},
                           {Py_tp_repr, reinterpret_cast<void*>(&sem_repr)},
                           {Py_tp_methods, sem_methods},
                           {Py_tp_members, sem_members},
                           {Py_tp_getset, sem_getset},
                           {Py_tp_doc, const_cast<char*>("The platform's counting semaphore.")},
                           {0, nullptr}};

// Construction, methods and the weak-reference slot come from the base type. The traverse function
// is repeated because a type that sets the GC flag itself does not inherit it.
PyType_Slot bsem_slots[] = {{Py_tp_getset, bsem_getset},
                            {Py_tp_traverse, reinterpret_cast<void*>(&generic_traverse)},
                            {Py_tp_doc, const_cast<char*>("The platform's bounded counting semaphore.")},
                            {0, nullptr}};

// `base` is a tuple of base classes, or null for plain `object`. Failure is thrown as a C++
// exception.
PyTypeObject* make_type(const char* qualname, int size, PyType_Slot* slots, PyObject* base) {
    std::string name = std::string(kHomeModule) + "." + qualname;
    // Instances refer to their heap type, hence the GC flag; the base-type flag allows Python
    // subclasses.
    PyType_Spec spec{name.c_str(), size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* t = PyType_FromSpecWithBases(&spec, base);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

void make_types() {
    if (g_rlock) return;
    g_rlock = make_type("_PyRLock", sizeof(RLockObject), rlock_slots, nullptr);
    g_sem = make_type("_PySemaphore", sizeof(SemObject), sem_slots, nullptr);
    // The plain semaphore must exist first, as it is the base. Both use the same object struct, so
    // sem_of works on either.
    py::tuple bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(g_sem)));
    g_bsem = make_type("_PyBoundedSemaphore", sizeof(SemObject), bsem_slots, bases.ptr());
}

}  // namespace

// Creates the types on first use, which is why the GIL is required. The handle is borrowed from
// the global reference.
py::handle rlock_type() {
    rv::assert_gil_held();
    make_types();
    return reinterpret_cast<PyObject*>(g_rlock);
}
py::handle semaphore_type() {
    rv::assert_gil_held();
    make_types();
    return reinterpret_cast<PyObject*>(g_sem);
}
py::handle bounded_semaphore_type() {
    rv::assert_gil_held();
    make_types();
    return reinterpret_cast<PyObject*>(g_bsem);
}

py::object new_rlock() { return rlock_type()(); }

// The rank is set before the lock is handed out, so no thread can take it unranked.
py::object new_rlock(lockorder::Rank rank) {
    py::object l = new_rlock();
    set_rank(l, rank);
    return l;
}

void set_rank(py::handle lock, lockorder::Rank rank) {
    // Any object that is not a _PyRLock is passed over without an error.
    if (RLock* l = as_rlock(lock)) l->rank = rank;
}
py::object new_semaphore(long long value) { return semaphore_type()(value); }
py::object new_bounded_semaphore(long long value) { return bounded_semaphore_type()(value); }

// Before the types exist no object can be an instance, so the answer is null and nothing is
// created. Subclass instances are accepted. `o` must not be null, and the caller must keep the
// object alive while it uses the pointer.
RLock* as_rlock(py::handle o) { return g_rlock && PyObject_TypeCheck(o.ptr(), g_rlock) ? &rlock_of(o.ptr()) : nullptr; }
Semaphore* as_semaphore(py::handle o) {
    return g_sem && PyObject_TypeCheck(o.ptr(), g_sem) ? &sem_of(o.ptr()) : nullptr;
}

namespace {

/// The wait core of `s`, made by the first waiter (of several at once, the first one's is kept).
WaitCore& wait_core(WaitState& s) {
    WaitCore* c = s.core.load();
    if (c) return *c;
    auto made = std::make_unique<WaitCore>();
    // If another thread stored its core first, the exchange fails and loads that core into `c`;
    // `made` then deletes the spare one. On success release() passes ownership to the state.
    if (s.core.compare_exchange_strong(c, made.get())) return *made.release();
    return *c;
}

}  // namespace

void wake(WaitState& s, bool all) {
    WaitCore* c = s.core.load();
    if (!c) return;  // no waiter has reached its test yet: it sees the change
    // The state is changed before this call, as abandon() does. Taking the mutex keeps the
    // notification from falling between a waiter's failed test and its sleep, where it would be
    // lost.
    std::lock_guard<std::mutex> l(c->m);
    if (all)
        c->cv.notify_all();
    else
        c->cv.notify_one();
}

void abandon(WaitState& s) {
    // The flag is set before the wake-up, so that a woken waiter sees it and stops waiting.
    s.abandoned.store(true);
    wake(s, true);
}

bool rlock_acquire_wait(RLock& l, long long me, const Deadline& deadline) {
    rv::assert_gil_held();
    // Declared first, so the thread is counted before its first test and until the wait is over.
    Waiting w(l);
    WaitCore& c = wait_core(l);
    bool got = false;
    wait_until(c.m, c.cv, deadline, [&] {
        // The test itself takes the lock, so a woken thread that loses the race to another taker
        // goes on waiting. The try comes before the abandoned check: a lock that can be had is
        // still taken.
        got = rlock_try(l, me);
        return got || l.abandoned.load();
    });
    // False means that the deadline passed or the lock was abandoned; the caller then holds
    // nothing new.
    return got;
}

bool sem_acquire_wait(Semaphore& s, const Deadline& deadline) {
    Waiting w(s);
    WaitCore& c = wait_core(s);
    bool got = false;
    wait_until(c.m, c.cv, deadline, [&] {
        // Each successful test consumes one permit, so `got` must be kept: testing again
        // afterwards would take a second one.
        got = sem_try(s);
        return got || s.abandoned.load();
    });
    return got;
}

// For C++ callers: the same error as the Python release method, but thrown instead of returned as
// null.
void raise_rlock_not_owned() {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    throw py::error_already_set();
}

void raise_released_too_often() {
    PyErr_SetString(PyExc_ValueError, "Semaphore released too many times");
    throw py::error_already_set();
}

}  // namespace rv::pylocks
