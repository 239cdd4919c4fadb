// What a program using the download component may ask of the engine as a whole, beside the
// component itself: the process-wide facts of the internet library under it, and the one address
// check a program needs before it trusts a stored address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Releases the internet library. Call it once, after every component has been destroyed (their
// workers use the library until they end); a later download loads it again.
void clUnloadInternetLibrary();

// The bytes this process has received from the network through the internet library: headers
// and data, also data dropped because a run stopped. Empty when the library cannot tell (it could
// not be loaded, or it keeps no such count).
std::optional<uint64_t> clReceivedBytes();

// Whether two addresses lead to the same server: the same scheme and, ignoring case, the same
// host name. False when either has no host.
bool clSameServer(const std::string& AURL, const std::string& AOtherURL);
