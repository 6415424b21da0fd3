"""quarvex: the public interface of the redovurava task framework."""
from quarvex._qvxapi import _ApiRequest, _EApiRequestID, CompoundTUID, EExecutionCmdID, ELineEnding, EProcessStartMethodID, ERtePolicyID, EXmpPredefinedID, EXmsgPredefinedID, ILcFailure, IMessage, IMessageHeader, IPayload, IRCCommTask, IRCTask, ITask, ITaskError, ITaskException, IXPayload

__all__ = ["CompoundTUID", "EExecutionCmdID", "ELineEnding", "EProcessStartMethodID", "ERtePolicyID", "EXmpPredefinedID", "EXmsgPredefinedID", "ILcFailure", "IMessage", "IMessageHeader", "IPayload", "IRCCommTask", "IRCTask", "ITask", "ITaskError", "ITaskException", "IXPayload"]
