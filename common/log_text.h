#pragma once
// Text from another program's log, made fit to show: terminal escape sequences (colours, cursor
// moves, titles) are taken out, whatever the program was told about colours.

#include <string>
#include <string_view>

namespace velmo {

// `text` without its escape sequences: CSI (ESC '[' ... final byte), OSC (ESC ']' ... BEL or
// ESC '\'), the other two-byte ESC forms, and a sequence cut off by the end of the text.
std::string withoutTerminalEscapes(std::string_view text);

}  // namespace velmo
