"""Whether an enumeration the class builder made is the one a class statement makes of the same
namespace and members: the host's own check (`enum._test_simple_enum`) and what it leaves out
(each member a class attribute holding the member itself, the documentation text, the names,
the flag masks, the `_missing_` answers, pickling by name).

Used in the test process and, for the engine's enumerations after a framework start, in a child.
(The dictionary's order is not compared: the host's fast construction orders it otherwise.)"""
import enum
import pickle

# What the metaclass keeps of its own in a class's dictionary (made again by the reference).
BOOKKEEPING = {
    "_member_names_", "_member_map_", "_value2member_map_", "_unhashable_values_", "_unhashable_values_map_",
    "_flag_mask_", "_all_bits_", "_singles_mask_", "_inverted_", "_iter_member_", "__doc__", "__module__",
    "__qualname__", "_new_member_", "_use_args_", "_member_type_", "_value_repr_", "__new__", "_boundary_",
    "__new_member__",
}


def namespace_of(cls):
    """The namespace the class builder gave: the class's own entries that are neither members nor
    the metaclass's (an entry the metaclass makes of the base's is the base's object itself)."""
    empty = type(cls)(cls.__name__, cls.__bases__, type(cls).__prepare__(cls.__name__, cls.__bases__))
    made = vars(empty)
    return {k: v for k, v in vars(cls).items()
            if k not in cls._member_map_ and k not in BOOKKEEPING and not (k in made and made[k] is v)}


def reference_of(cls):
    """The class a class statement makes of `cls`'s namespace and members (aliases included, in
    declaration order: the member map's order)."""
    ns = type(cls).__prepare__(cls.__name__, cls.__bases__)
    ns["__module__"] = cls.__module__
    ns["__qualname__"] = cls.__qualname__
    if "__doc__" in vars(cls) and cls.__doc__ is not None:
        ns["__doc__"] = cls.__doc__
    later = {}
    for k, v in namespace_of(cls).items():
        if (k.startswith("_") and k.endswith("_")) or hasattr(type(v), "__get__"):
            ns[k] = v
        else:  # a plain value that is no member: an attribute set on the class once made
            later[k] = v
    for name, member in cls._member_map_.items():
        ns[name] = member._value_
    ref = type(cls)(cls.__name__, cls.__bases__, ns)
    for k, v in later.items():
        setattr(ref, k, v)
    return ref


def _masks(cls):
    return {k: getattr(cls, k, None) for k in ("_flag_mask_", "_all_bits_", "_singles_mask_", "_boundary_")}


def assert_same(ref, got, unpickled=True):
    """`got` is `ref` in every observable respect but its identity (and its dictionary's order)."""
    enum._test_simple_enum(ref, got)
    rd, gd = vars(ref), vars(got)
    assert set(rd) == set(gd)
    for k in rd:
        if k in ref._member_map_:  # the member itself, as a class statement puts it, or the same descriptor
            assert (rd[k] is ref._member_map_[k]) == (gd[k] is got._member_map_[k]), k
            assert rd[k] is ref._member_map_[k] or type(rd[k]) is type(gd[k]), k
        else:
            assert type(rd[k]) is type(gd[k]), k
    assert (got.__doc__, got.__module__, got.__qualname__.split(".")[:-1]) == \
        (ref.__doc__, ref.__module__, ref.__qualname__.split(".")[:-1])
    assert [(n, m.name, m.value) for n, m in got.__members__.items()] == \
        [(n, m.name, m.value) for n, m in ref.__members__.items()]
    assert got._member_names_ == ref._member_names_ and _by_value(got) == _by_value(ref)
    assert [m.name for m in got] == [m.name for m in ref] and _masks(got) == _masks(ref)
    for m in ref:
        g = got[m.name]
        texts = (repr(m), str(m), format(m))
        assert (repr(g), str(g), format(g)) == tuple(t.replace(ref.__name__, got.__name__) for t in texts)
        assert dict(vars(g), __objclass__=None) == dict(vars(m), __objclass__=None)
        if unpickled:
            assert pickle.loads(pickle.dumps(g)) is g
    values = [m.value for m in ref] or [0]
    for v in (min(values) - 1, max(values) + 1, sum(v for v in values if isinstance(v, int) and v > 0)):
        assert _call(got, v) == _call(ref, v), v  # _missing_ and flag combinations answer alike


def _by_value(cls):
    """The value map's entries of the members (a flag's map also keeps the combinations used)."""
    values = {m._value_ for m in cls._member_map_.values()}
    return [(v, m._name_) for v, m in cls._value2member_map_.items() if v in values]


def _call(cls, value):
    try:
        m = cls(value)
    except Exception as e:  # noqa: BLE001 - both must refuse alike
        return type(e)
    return m.name, m.value


def engine_enums():
    """Every enumeration class of the loaded engine modules (nested ones included)."""
    import sys
    found = {}

    def walk(obj, depth):
        for v in list(vars(obj).values()):
            if isinstance(v, type) and v.__module__.startswith(("redovurava", "quarvex")):
                if isinstance(v, enum.EnumType):
                    found[id(v)] = v
                if depth < 3:
                    walk(v, depth + 1)
    for name, mod in list(sys.modules.items()):
        if name.startswith(("redovurava", "quarvex")) and mod is not None:
            walk(mod, 0)
    return list(found.values())
