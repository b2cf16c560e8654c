#include "lpcserver/lpcserver.h"

namespace lpcserver {

LPCSERVER_EXPORT std::string ErrorText(int code)
{
    switch (code) {
    case kErrorNone:
        return "no error";
    case kErrorBadServerRequest:
        return "request to \"0\" without a usable method or data";
    case kErrorAlreadyInitialised:
        return "already initialised";
    case kErrorNotInitialised:
        return "not initialised";
    case kErrorHostThread:
        return "the hosting thread could not start, or a Qt application already exists";
    case kErrorEmptyProgramPath:
        return "empty program path";
    case kErrorBatchLoadFailed:
        return "an entry failed to start, or its process ended";
    case kErrorComponentBusy:
        return "a component is already part of a running batch";
    case kErrorBatchWaitTimedOut:
        return "a component did not connect in time";
    case kErrorPeerClosed:
        return "the component closed its connection";
    case kErrorStaleStillAlive:
        return "an old instance of the program survived";
    case kErrorStaleKillFailed:
        return "an old instance of the program could not be ended";
    case kErrorNoConnection:
        return "no connection for that destination";
    case kErrorConnectionClosed:
        return "the connection is closed";
    case kErrorNotWritable:
        return "the connection is not writable";
    case kErrorWriteFailed:
        return "writing to the socket failed";
    case kErrorSendNoDestination:
    case kErrorNotifyNoDestination:
        return "empty destination id";
    case kErrorReplyInvalid:
        return "empty destination or no message id";
    case kErrorNoResponse:
        return "no response in time";
    case kErrorUnknownMethod:
        return "unknown method";
    case kErrorBodyTooLarge:
        return "body larger than 1.5 GiB; nothing was sent";
    case kErrorBadExtraHeader:
        return "an extra header can't go on the wire; nothing was sent";
    case kErrorSocketPathTooLong:
        return "socket path longer than a local socket may have (107 bytes; 106 with Qt 6)";
    case kErrorNoQtApplication:
        return "direct mode without a Qt application; nothing was set up";
    case kErrorInvalidComponentId:
        return "a component id that can't be on the wire; nothing was started";
    case kErrorWouldBlockEventLoop:
        return "waiting here would block the bus's event loop; nothing was sent";
    case kErrorNoWorkingDirectory:
        return "the component's working folder does not exist";
    case kErrorControlUnavailable:
        return "the control socket could not be set up";
    case kErrorControlRefused:
        return "the host allows looking only, not loading or unloading";
    default:
        return "unknown error " + std::to_string(code);
    }
}

}  // namespace lpcserver
