// Narrow text at the automation boundary: the object keeps 8-bit text, the
// interface speaks wide strings. On Windows the narrow side is the system's
// ANSI code page; on Linux it is UTF-8, so no character is lost.
#pragma once

#include <string>
#include <vector>

#include "platform/base/AutomationTypes.h"

namespace platform {

// The wide text up to its first NUL as narrow text; null gives the empty
// text. A character the narrow set cannot hold becomes its default
// character ('?' on Linux, for an unpaired surrogate other than the ones
// NarrowToBstr makes of undecodable bytes). Throws std::bad_alloc.
std::string WideToNarrow(const OLECHAR* text);

// A newly allocated BSTR holding text up to its first NUL, converted from
// the narrow set; never null (the empty text gives an empty BSTR). On Linux
// each byte that is not valid UTF-8 becomes U+DC80 plus its value minus 0x80,
// which WideToNarrow turns back into that byte. The caller
// frees it with SysFreeString. Throws std::bad_alloc when no memory is left.
BSTR NarrowToBstr(const std::string& text);

// A local file name from the automation boundary, for platform/LocalFile
// and the one-shot client, never for the wire. On Windows every UTF-16 unit
// is kept (as generalized UTF-8, which the file functions turn back into
// the same UTF-16), so a name beyond the ANSI code page still opens; on
// Linux it is WideToNarrow. Up to the first NUL; null gives "".
std::string LocalPathFromWide(const OLECHAR* text);
// The way back: a new BSTR (never null) holding the caller's name as
// LocalPathFromWide took it. Throws std::bad_alloc.
BSTR LocalPathToBstr(const std::string& path);
// A local name as narrow text, for a message that LastError or a log hands
// out with the rest of the narrow text: on Windows in the ANSI code page (a
// character it lacks shows as its default character, not as the bytes of
// the name's inner form); on Linux the name as it is. Throws std::bad_alloc.
std::string LocalPathText(const std::string& path);
// NarrowToBstr for a text that may show local names as LocalPathText made
// them: each of localNames found there is given back whole (on Windows a
// character beyond the ANSI code page comes back as itself, not as its
// default character). Throws std::bad_alloc.
BSTR NarrowToBstrNaming(const std::string& text, const std::vector<std::string>& localNames);

// text for a terminal or a log, where a control character would be obeyed
// or break a line: each one written as \xHH, one per byte. C0 and DEL
// everywhere; on Linux also C1 in its UTF-8 form and every byte that is not
// part of valid UTF-8 (on Windows such a byte is a character of the ANSI
// code page and stays). keepLineEnds: LF stays a line end, and so does CR
// LF, as LF. Throws std::bad_alloc.
std::string EscapeControls(const std::string& text, bool keepLineEnds);

}  // namespace platform
