// The contract of the type library VELKFTPLib 1.0 as a table: the class
// Functions, the dual interface IFunctions, its ten members with their
// dispatch identifiers, parameters, declared defaults and help strings, and
// for each member the invoker that calls its vtable entry. It says what
// VelkFTP.idl says; a test holds the two together.
#pragma once

#include "platform/TypeDescription.h"

namespace contract {

// The table; constant-initialised, valid for the life of the process.
const platform::LibraryDescription& VelkFtpTypeLibrary();

// The table's entry for IFunctions.
const platform::InterfaceDescription& FunctionsInterface();

}  // namespace contract
