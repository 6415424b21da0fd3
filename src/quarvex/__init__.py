"""quarvex: the public interface of the redovurava task framework."""
from quarvex._qvxapi import CompoundTUID, EExecutionCmdID, EXmsgPredefinedID, ITask, ITaskException

__all__ = ["CompoundTUID", "EExecutionCmdID", "EXmsgPredefinedID", "ITask", "ITaskException"]
