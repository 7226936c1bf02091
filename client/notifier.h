#pragma once
// The library's messages (what a desktop library would show in a message
// box): handed to the installed notifier, by default one line on standard
// error and in the client log.
#include <string_view>

namespace client {

inline constexpr std::u16string_view kRtcCaption = u"RTC Exception!";

void notify(std::u16string_view caption, std::u16string_view text);

// "Runtime reported exception 0x<hex> = <decimal><suffix>\n".
std::u16string exceptionText(unsigned long code, std::u16string_view suffix = {});

}  // namespace client
