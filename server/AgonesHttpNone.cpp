// Builds without an HTTP library (the Windows programs): --agones reaches no sidecar.

#include "AgonesSidecar.h"

std::unique_ptr<AgonesSidecar> httpSidecar(unsigned short) { return nullptr; }
