// Text from outside the agent made safe for a log line: a line feed, a carriage return or an
// escape sequence in a mission name or a message type must not forge a log line of its own or
// drive the terminal that shows the log.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

// The text with every control character written as an escape: \n, \r and \t by name, other
// C0 controls and DEL as \xNN, C1 controls (U+0080 to U+009F) as \u00NN, and each byte that is
// not part of valid UTF-8 as \xNN (a lone 0x9B would be a terminal's CSI). Other characters,
// backslashes included, stay as they are; text without any of these comes back unchanged.
std::string escapeControlCharacters(std::string_view text);

}  // namespace zarvo
