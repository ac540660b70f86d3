#include "ipc/IPCErrorCode.h"

namespace Velmora {
namespace IPC {

const IPCErrorCode& IPCErrorCode::NoError()
{
    static const IPCErrorCode noError;
    return noError;
}

} // namespace IPC
} // namespace Velmora
