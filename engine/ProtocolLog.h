// The protocol log: every command line sent and every reply line read on a
// control connection, appended to a local file with a time stamp and a
// direction mark, secrets masked and control characters written as \xHH:
//
//   2026-12-22 06:50:01.123 > USER alice
//   2026-12-22 06:50:01.125 < 331 Password required
//   2026-12-22 06:50:01.125 > PASS ****
//
// A file that cannot be opened or written does not stop the session: the
// log falls silent and keeps one note saying why, which TakeNote hands out
// once.
#pragma once

#include <string>

#include "platform/files/AppendFile.h"

// The verb of a command line in capitals, read as servers read it: white
// space before it skipped, then letters and digits up to the first other
// character (" pass\tx" is PASS), at most 16 of them. verbEnd, when given,
// gets the position just after the verb.
std::string CommandVerb(const std::string& line, size_t* verbEnd = nullptr);

class ProtocolLog {
 public:
  // "" turns the log off. A new path is opened at the first line, and a
  // file that failed before is tried again.
  void SetPath(const std::string& path);
  const std::string& Path() const { return m_path; }

  void Sent(const std::string& line) { Write('>', MaskSecrets(line)); }
  void Received(const std::string& line) { Write('<', line); }

  // Why the log fell silent, once; "" when it did not or when told already.
  std::string TakeNote();

  // The command line as the log shows it: whatever follows the verb PASS or
  // ACCT, read as a server reads it (CommandVerb), replaced by " ****".
  // Every password a logon sequence sends, the firewall's included, travels
  // in one of the two.
  static std::string MaskSecrets(const std::string& line);
  // Now, as the log writes it: YYYY-MM-DD hh:mm:ss.mmm in UTC.
  static std::string TimeStamp();

 private:
  void Write(char mark, const std::string& text);

  std::string m_path;
  platform::AppendFile m_file;
  bool m_failed = false;  // silent until the path is set again
  std::string m_note;
};
