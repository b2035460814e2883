// Making texts that servers send safe to print: every control character (and DEL) of a UUID,
// an error's details or any other server-supplied text becomes "\xNN", and a backslash becomes
// "\\", so a line in the log or a row of a control file is never split or rewritten by what a
// server chose to send. Reentrant; never throws beyond allocation failure.
#pragma once

#include <string>
#include <string_view>

#include "core/exception.h"

namespace lyr {

std::string escapeControlCharacters(std::string_view text);

// The text of a status a server returned: "<details> (<status text>)", or the status text alone
// when there are no details; the details are escaped.
std::string lyrErrorText(const LyrError& error);

}  // namespace lyr
