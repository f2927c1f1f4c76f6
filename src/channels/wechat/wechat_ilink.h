#pragma once

#include <string>

#include "base/http_client.h"

namespace orvi::channels {

// The requests of the WeChat iLink bot API.

// "iLink-App-Id" and "iLink-App-ClientVersion", which every request carries.
void AddILinkHeaders(base::HttpHeaders& headers);

// A fresh "X-WECHAT-UIN": a random unsigned 32-bit number in decimal, that
// text in Base64. Throws base::RandomError.
std::string RandomWechatUIN();

// A text cut to `n` characters for an error message.
std::string ClipForError(const std::string& text, std::size_t n);

}  // namespace orvi::channels
