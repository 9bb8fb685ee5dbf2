// Resource identifiers of the module, shared by VelkFTP.rc and the code that
// finds the resources again.
#pragma once

#define IDS_PROJNAME 100
#define IDR_FUNCTIONS 102
