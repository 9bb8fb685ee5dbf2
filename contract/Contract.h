// The contract of the type library VELKFTPLib 1.2 as a table: the class
// Functions, the dual interfaces IFunctions, IFunctions2 and IFunctions3 and the event
// dispinterface _IFunctionsEvents, their members
// with dispatch identifiers, parameters, declared defaults and help
// strings, and for each member the invoker that calls its vtable entry. It says what
// VelkFTP.idl says; a test holds the two together.
#pragma once

#include "platform/objects/TypeDescription.h"

namespace contract {

// The table; constant-initialised, valid for the life of the process.
const platform::LibraryDescription& VelkFtpTypeLibrary();

// The table's entry for IFunctions, unchanged since version 1.0.
const platform::InterfaceDescription& FunctionsInterface();

// The table's entry for IFunctions2; its base is FunctionsInterface().
const platform::InterfaceDescription& Functions2Interface();

// The table's entry for IFunctions3, the class's default interface; its
// base is Functions2Interface().
const platform::InterfaceDescription& Functions3Interface();

// The table's entry for the dispinterface _IFunctionsEvents, the class's
// default source: the events a connected sink receives.
const platform::InterfaceDescription& EventsInterface();

}  // namespace contract
