// The module file's own resources.
#include "platform/module/Resource.h"

#include "platform/base/AutomationTypes.h"

namespace platform {

bool FindModuleResource(ModuleHandle module, const char* type, int id, ResourceView* view) {
  // A null argument returns before the view is touched; past this check it is emptied first, so a
  // failed lookup leaves no stale pointer.
  if (view == nullptr || type == nullptr || module == nullptr) return false;
  *view = ResourceView{};
  HMODULE m = static_cast<HMODULE>(module);
  HRSRC found = FindResourceA(m, MAKEINTRESOURCEA(id), type);
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(m, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr) return false;
  // Points into the loaded module itself, so it holds only while the module stays loaded.
  view->data = data;
  view->size = SizeofResource(m, found);
  return true;
}

}  // namespace platform
