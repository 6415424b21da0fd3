// The API ids of the framework-level calls, shared by the public interface layer (which builds
// _EApiRequestID from it) and the gateway (which dispatches on the values). The main requests
// take 1 to 47 in the order the gateway searches them; the five fast requests follow.
#pragma once

// X(name, value)
#define QVX_API_REQUEST_IDS(X)                \
    X(eStartQvxFW, 1)                         \
    X(eStopQvxFW, 2)                          \
    X(eJoinQvxFW, 3)                          \
    X(eJoinTasks, 4)                          \
    X(eJoinProcesses, 5)                      \
    X(eTerminateProcesses, 6)                 \
    X(eIsCurTaskErrorFree, 7)                 \
    X(eIsCurTaskFatalErrorFree, 8)            \
    X(eGetCurTaskError, 9)                    \
    X(eClearCurTaskError, 10)                 \
    X(eSetCurTaskError, 11)                   \
    X(eSetCurTaskErrorEC, 12)                 \
    X(eSetCurTaskFatalError, 13)              \
    X(eSetCurTaskFatalErrorEC, 14)            \
    X(eIsFwAvailable, 15)                     \
    X(eIsLcFailureFree, 16)                   \
    X(eIsTaskRunning, 17)                     \
    X(eIsFTPythonVersion, 18)                 \
    X(eGetLcFailure, 19)                      \
    X(eGetQuarvexFeVersion, 20)               \
    X(eGetRedovurAvaVersion, 21)              \
    X(eGetPythonVersion, 22)                  \
    X(eGetPlatform, 23)                       \
    X(eGetAvailableCpuCoresCount, 24)         \
    X(eLogTrace, 25)                          \
    X(eLogDebug, 26)                          \
    X(eLogInfo, 27)                           \
    X(eLogWarning, 28)                        \
    X(eLogError, 29)                          \
    X(eLogErrorEC, 30)                        \
    X(eLogFatal, 31)                          \
    X(eLogFatalEC, 32)                        \
    X(eLogFault, 33)                          \
    X(eLogFaultEC, 34)                        \
    X(eRtePolicyGetConfig, 35)                \
    X(eRtePolicyConfigure, 36)                \
    X(eIsCurrentStartMethod, 37)              \
    X(eGetSystemDefaultStartMethodID, 38)     \
    X(eIsValidStartMethodName, 39)            \
    X(eGetDefinedStartMethdsNameList, 40)     \
    X(eGetCurrentStartMethodID, 41)           \
    X(eGetCurrentStartMethodName, 42)         \
    X(eMapStartMethodToID, 43)                \
    X(eCurrentProcessStartMethodAsString, 44) \
    X(eGetCTask, 45)                          \
    X(eCreateRCTA, 46)                        \
    X(eCreatePA, 47)                          \
    X(eCreatePayload, 48)                     \
    X(eSendMessage, 49)                       \
    X(eBroadcastMessage, 50)                  \
    X(eGetDefaultRunPhaseFrequencyMS, 51)     \
    X(eGetDefaultRunPhaseMaxProcessingTimeMS, 52)

namespace quarvex {
/// The lowest value of the five fast requests; every value from it up is one of them.
constexpr int kFirstFastApiRequestID = 48;
constexpr int kLastApiRequestID = 52;
}  // namespace quarvex
