// The whole registry as sorted lines, for comparing with an expected table:
// "path" for a key, "path|name=data" for a value ("@" names the default).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/objects/Registry.h"

inline void DumpKey(const std::string& path, std::vector<std::string>* out) {
  std::vector<std::string> values;
  if (registry::EnumValues(path, &values) == S_OK) {
    for (const auto& v : values) {
      std::string data;
      registry::GetValue(path, v, &data);
      out->push_back(path + "|" + (v.empty() ? "@" : v) + "=" + data);
    }
  }
  std::vector<std::string> keys;
  if (registry::EnumKeys(path, &keys) == S_OK) {
    for (const auto& k : keys) {
      const std::string sub = path.empty() ? k : path + "\\" + k;
      out->push_back(sub);
      DumpKey(sub, out);
    }
  }
}

inline std::vector<std::string> DumpRegistry() {
  std::vector<std::string> lines;
  DumpKey("", &lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A GUID in the registry's 38-character form.
inline std::string RegistryForm(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}
