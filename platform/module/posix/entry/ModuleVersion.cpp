// The module's version in a section of its own, so that a reader of the
// file finds it without loading the module; kept by the linker although no
// code refers to it. The text comes from the version block of the contract.
#include <string_view>

#include "platform/module/ModuleVersion.h"

static_assert(std::string_view(platform::kModuleVersionSection) == ".velkftp_version");

__attribute__((section(".velkftp_version"), used, retain)) extern const char kVelkftpModuleVersion[] =
    VELKFTP_FILE_VERSION;
