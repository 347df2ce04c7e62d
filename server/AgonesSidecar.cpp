/*
 * Picks the sidecar's port: an unset or empty variable gives the default, while zero or text that
 * parsePort refuses returns false and leaves the caller's port as it was.
 */
#include "AgonesSidecar.h"

#include "ServerOptions.h"

bool agonesSidecarPort(const char* variableValue, unsigned short& port) {
    if (variableValue == nullptr || *variableValue == '\0') {
        port = DEFAULT_AGONES_SDK_HTTP_PORT;
        return true;
    }
    unsigned short value = 0;
    if (!parsePort(variableValue, value) || value == 0) return false;
    port = value;
    return true;
}
