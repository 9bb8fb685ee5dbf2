// One directory's names between a server and this system's files, for
// batches: the local name a listed name becomes, and the name a local file
// is sent by. Local names are in the narrow form LocalFile takes.
#pragma once

#include <functional>
#include <string>

namespace platform {

// The local name of the file a server lists as listed: the name the system
// makes of those bytes when asked to create it. False when its files cannot
// hold that name as itself: everywhere "", ".", "..", '/' or NUL; on
// Windows also what the system would read as something else: a trailing
// dot or blank (dropped), ':' (a stream), '\\', <>"|?*, control characters,
// and device names (CON, NUL, COM1, ...; with an extension too).
bool LocalNameOf(const std::string& listed, std::string& local);

// The form in which two local names of one directory are one file: the
// name itself where names are bytes; on Windows, which counts names alike
// whatever their case, the name in upper case.
std::string LocalNameKey(const std::string& local);

// The name to send a server for a local name. Where names are bytes that
// is the name itself. On Windows a name beyond ASCII is sent in UTF-8 when
// takesUtf8() says the server reads it (asked only then), else in the ANSI
// code page; false when that cannot carry it exactly (a character the code
// page lacks, or a lone surrogate in UTF-8).
bool WireNameOf(const std::string& local, const std::function<bool()>& takesUtf8, std::string& wire);

}  // namespace platform
