"""quarvex: the public interface of the redovurava task framework."""
from quarvex._qvxapi import EExecutionCmdID

__all__ = ["EExecutionCmdID"]
