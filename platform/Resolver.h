#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace krx::platform {

// Asks the system's name resolver for the IPv4 addresses of Name (any protocol, any socket
// type) and appends each one, as dotted decimal text, to Addresses in the resolver's order;
// the list is never cleared. False when the name does not resolve.
bool ResolveIPv4(std::string_view Name, std::vector<std::string>& Addresses);

} // namespace krx::platform
