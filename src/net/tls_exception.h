// TlsException: a failure of the TLS layer (building the client, the handshake, the server's
// certificate or identity, reading, writing). Built from a message (status 22) or from a
// message and a cause. A value; any thread.
#pragma once

#include "core/exception.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(TlsException, Exception);

}  // namespace lyr
