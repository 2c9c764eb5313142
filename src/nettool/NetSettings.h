#pragma once

// Settings of the network tools.
//
// The public resolvers: the four name servers (dotted IPv4) that a name
// lookup without its own servers asks, in this order. The application fills
// them from its settings at start; until then they are four well-known public
// resolvers.
//
// Threads: any; a lookup reads the list once when it starts.

#include <string>
#include <vector>

namespace nrob {

void SetPublicDnsServers(std::vector<std::string> servers);
std::vector<std::string> PublicDnsServers();

}  // namespace nrob
