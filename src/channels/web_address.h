#pragma once

#include <string>
#include <string_view>

namespace orvi::channels {

// Small helpers for the addresses the channels build and the ones the
// platforms hand them.

// The text percent-encoded for a query value or a path segment: letters,
// digits and "-._~" stay, every other byte becomes "%XX".
std::string QueryEscape(std::string_view text);

// True for an http:// or https:// address (scheme in any case) that names a
// host and holds no blank or control byte.
bool IsWebAddress(std::string_view url);

// The host of an http(s) address, without brackets for IPv6 and without the
// port; empty when the text is not such an address.
std::string WebAddressHost(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// The text without the "/" at its end (all of them).
std::string WithoutTrailingSlashes(std::string_view text);

}  // namespace orvi::channels
