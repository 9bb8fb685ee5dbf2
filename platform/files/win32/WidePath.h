// Local file names between the narrow form the engine carries and the
// UTF-16 the system's wide file functions take.
#pragma once

#include <string>

namespace platform {

// The UTF-16 name of a narrow local path: generalized UTF-8 (as
// LocalPathFromWide makes it) decoded unit for unit; text that is not such
// UTF-8 is read in the ANSI code page, as the system's narrow functions
// would. Embedded NULs give the empty name.
std::wstring WidePath(const std::string& path);
// The narrow form of a UTF-16 name, as LocalPathFromWide gives it.
std::string NarrowPath(const wchar_t* path, size_t length);

}  // namespace platform
