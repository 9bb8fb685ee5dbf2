// A module file's version, read from the file without loading it: what the
// version resource is on Windows. On Linux the module carries the text in
// an ELF section of its own, kModuleVersionSection.
#pragma once

#include <string>

namespace platform {

#if !defined(_WIN32)
inline constexpr const char kModuleVersionSection[] = ".velkftp_version";

// The version text ("1.0.0.1") of the module file at path; false when the
// file cannot be read or carries none.
bool ReadModuleVersion(const std::string& path, std::string* version);
#endif

}  // namespace platform
