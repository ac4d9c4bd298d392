// Text that others choose (process names, device strings, other programs'
// lines, a setting another hand wrote) made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

// The bytes with every one that a terminal could obey written out instead:
// C0 controls, DEL, the C1 controls U+0080..U+009F (each byte of their
// UTF-8 form) and bytes that are not UTF-8 as \xNN in lower-case hex, and a
// backslash as \\, so that each \ starts an escape and the bytes can be
// told back. Printable UTF-8 (accents, CJK, emoji) stays as it is.
std::string visible_text(std::string_view bytes);
