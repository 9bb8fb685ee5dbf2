// Directory listings as the server sends them, turned into the lines the
// object hands out: names one per line, or one entry per line as
// "type\tsize\ttime\tname", every line ending in CR LF. Pure text work,
// no connection: the engine feeds it what a data connection brought.
#pragma once

#include <string>

namespace listing {

struct Entry {
  std::string type;  // "file", "dir", "link" or "?"
  std::string size;  // decimal bytes, "" when unknown
  std::string time;  // "YYYY-MM-DDThh:mm:ssZ", "" when unknown
  std::string name;
};

// "type\tsize\ttime\tname\r\n".
std::string Format(const Entry& entry);

// One line of MLSD ("fact=value;...; name"). False when the line is no
// such line. skip is set for the entries that stand for the directory
// itself or its parent (cdir, pdir), which a listing leaves out.
bool ParseMlsdLine(const std::string& line, Entry& entry, bool& skip);

// One line of LIST in the Unix style ("drwxr-xr-x 2 u g 4096 Jan  2 03:04
// name") or the DOS style ("01-02-20  03:04PM  <DIR>  name"). A Unix date
// without a year is taken to lie in the twelve months up to the month
// after (nowYear, nowMonth). False when the line fits neither style.
bool ParseListLine(const std::string& line, int nowYear, int nowMonth, Entry& entry);

// Whole listings. Lines may end in LF or CR LF; empty lines are dropped.
// NLST: each name as it came. MLSD: an entry per line, lines that are no
// fact line come back whole after the type "?". LIST: an entry per line;
// the "total N" line is dropped and a line that fits no style comes back
// whole after the type "?".
std::string FromNlst(const std::string& raw);
std::string FromMlsd(const std::string& raw);
std::string FromList(const std::string& raw, int nowYear, int nowMonth);

}  // namespace listing
