// The two texts that name a data connection's address on the control
// connection: the server's reply to PASV and the argument of our PORT.
#pragma once

#include <string>

// Reads the six numbers between the first "(" and the first ")" of a PASV
// reply line, in the permissive way servers have come to rely on: no range
// checks, blanks before a number skipped, anything after ")" ignored. The
// address text is what the server named (commas turned into dots); port is
// high * 256 + low as a 32-bit integer. False, with both outputs untouched,
// only when the line holds no "(" or no ")".
bool ParsePasvReply(const std::string& line, std::string& address, int& port);

// "h1,h2,h3,h4,p1,p2" for a dotted IPv4 address and a port: 10.0.0.5 and
// 4660 give "10,0,0,5,18,52".
std::string FormatPortArgument(const std::string& dottedAddress, unsigned port);

// The port of an EPSV reply (RFC 2428): "229 ... (|||6446|)", with any
// printable delimiter in place of "|". False, with port untouched, when the
// line holds no such part or the port is not 1 to 65535.
bool ParseEpsvReply(const std::string& line, int& port);

// "|1|address|port|" or, for ipv6, "|2|address|port|": the argument of EPRT,
// the address without its zone.
std::string FormatEprtArgument(const std::string& address, unsigned port, bool ipv6);
