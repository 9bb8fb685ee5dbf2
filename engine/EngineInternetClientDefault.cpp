// Where the system has no Internet client library, the one-shot transfers
// use the one on our own engine.
#include "engine/EngineInternetClient.h"

std::unique_ptr<platform::InternetClient> platform::CreateInternetClient() { return CreateEngineInternetClient(); }
