"""The public interface layer: what the engine takes from it."""
import quarvex


def test_task_interface_and_message_ids():
    assert isinstance(quarvex.ITask(), quarvex.ITask)
    assert quarvex.EXmsgPredefinedID.DontCare == quarvex.EXmsgPredefinedID["DontCare"]
    a, b = quarvex.CompoundTUID(501001, 1), quarvex.CompoundTUID(uid_=501001, index_=1)
    assert (a.uid, a.index) == (501001, 1) and a == b and hash(a) == hash(b) and a != (501001, 1)


def test_compound_tuid_is_taken_apart_as_a_pair():
    uid, index = quarvex.CompoundTUID(1002, None)
    assert (uid, index) == (1002, None)
    c = quarvex.CompoundTUID(501001, 1)
    assert (len(c), c[0], c[1], c[-1], tuple(c)) == (2, 501001, 1, 1, (501001, 1))
