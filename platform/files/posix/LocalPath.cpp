#include "platform/text/Text.h"

namespace platform {

// File names here are the same bytes as any other narrow text.
std::string LocalPathFromWide(const OLECHAR* text) { return WideToNarrow(text); }

BSTR LocalPathToBstr(const std::string& path) { return NarrowToBstr(path); }

std::string LocalPathText(const std::string& path) { return path; }

// Names are shown as they are already.
BSTR NarrowToBstrNaming(const std::string& text, const std::vector<std::string>&) { return NarrowToBstr(text); }

}  // namespace platform
