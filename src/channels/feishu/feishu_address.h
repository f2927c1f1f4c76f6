#pragma once

#include <string>
#include <string_view>

namespace orvi::channels {

// The open platform's base address for a domain setting: "lark" is the Lark
// open platform, anything else Feishu. FEISHU_BASE_URL, when set, is used
// instead (tests point it at a local stand-in): an https address, or an http
// one on a loopback host; another value is ignored with a log line.
std::string FeishuBaseURL(std::string_view domain);

}  // namespace orvi::channels
