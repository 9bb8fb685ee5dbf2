#include "platform/module/Resource.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct ResourceTables {
  std::mutex lock;
  std::vector<std::pair<const EmbeddedResource*, size_t>> tables;
};

// Built on first use: registration runs from static initialisers, whose
// order across files is unknown.
ResourceTables& Tables() {
  static ResourceTables tables;
  return tables;
}

}  // namespace

void RegisterEmbeddedResources(const EmbeddedResource* entries, size_t count) {
  ResourceTables& t = Tables();
  std::lock_guard<std::mutex> guard(t.lock);
  t.tables.emplace_back(entries, count);
}

bool FindModuleResource(ModuleHandle module, const char* type, int id, ResourceView* view) {
  if (view == nullptr || type == nullptr) return false;
  *view = ResourceView{};
  // The tables registered here all belong to the module this copy of the
  // layer is linked into.
  if (module != CurrentModule()) return false;
  ResourceTables& t = Tables();
  std::lock_guard<std::mutex> guard(t.lock);
  for (const auto& [entries, count] : t.tables) {
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].id == id && std::strcmp(entries[i].type, type) == 0) {
        view->data = entries[i].data;
        view->size = entries[i].size;
        return true;
      }
    }
  }
  return false;
}

}  // namespace platform
