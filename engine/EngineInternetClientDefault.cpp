// Where the platform has no Internet client library, the one-shot
// transfers use the engine's.
#include "engine/EngineInternetClient.h"

std::unique_ptr<platform::InternetClient> platform::CreateInternetClient() { return CreateEngineInternetClient(); }
