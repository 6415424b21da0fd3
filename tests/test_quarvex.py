"""The public interface layer: what the engine takes from it."""
import quarvex


def test_task_interface_and_message_ids():
    assert isinstance(quarvex.ITask(), quarvex.ITask)
    assert quarvex.EXmsgPredefinedID.DontCare == quarvex.EXmsgPredefinedID["DontCare"]
    a, b = quarvex.CompoundTUID(501001, 1), quarvex.CompoundTUID(uid_=501001, index_=1)
    assert (a.uid, a.index) == (501001, 1) and a == b and hash(a) == hash(b) and a != (501001, 1)
