// Read-only data a module carries about itself, found by type name and
// numeric identifier: its registration script ("REGISTRY" 102) and its type
// library ("TYPELIB" 1).
//
// On Windows these are the module file's resources. Elsewhere a module
// links in a table of EmbeddedResource entries (generated at build time),
// registered from a static initialiser before any code of the module runs;
// only the module holding this copy of the platform layer is searched.
#pragma once

#include <cstddef>

#include "platform/module/DynamicLibrary.h"

namespace platform {

struct ResourceView {
  const void* data = nullptr;
  size_t size = 0;
};

// The resource's bytes, valid while the module stays loaded; false when the
// module has no such resource.
bool FindModuleResource(ModuleHandle module, const char* type, int id, ResourceView* view);

#if !defined(_WIN32)
struct EmbeddedResource {
  const char* type;
  int id;
  const void* data;
  size_t size;
};

// Adds the module's table; the entries must stay valid until the module
// unloads. Called once, from the module's static initialisation.
void RegisterEmbeddedResources(const EmbeddedResource* entries, size_t count);
#endif

}  // namespace platform
