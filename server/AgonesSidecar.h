#pragma once

// The Agones SDK sidecar as the server reaches it: one call at a time, answered or not.

#include <memory>

#include "AgonesReporter.h"

class AgonesSidecar {
public:
    virtual ~AgonesSidecar() = default;
    // Sends the call and waits for the answer, at most CALL_TIMEOUT_MS; true when the sidecar
    // answered 200. Never called from the game loop's thread.
    virtual bool send(const AgonesCall& call) = 0;

    // A stuck sidecar holds one call this long at most, and so Shutdown at the end.
    static constexpr long CALL_TIMEOUT_MS = 1000;
};

// The SDK's REST gateway on 127.0.0.1 at AGONES_SDK_HTTP_PORT (Agones's default 9358), over
// libcurl; none where the build has no HTTP library (the Windows programs). Call once, from
// the main thread, before any other thread starts.
std::unique_ptr<AgonesSidecar> httpSidecar(unsigned short port);

// The port AGONES_SDK_HTTP_PORT names, or Agones's default; none when the variable holds
// something else than a port.
constexpr unsigned short DEFAULT_AGONES_SDK_HTTP_PORT = 9358;
constexpr const char* AGONES_PORT_VARIABLE = "AGONES_SDK_HTTP_PORT";
bool agonesSidecarPort(const char* variableValue, unsigned short& port);
