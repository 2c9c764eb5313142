#pragma once

// The network settings at start, and the start-up look-up that picks the
// spare address list: the test host name is asked of the operator's own name
// servers on the network tool thread; the answer goes to OnSpareDNSResult,
// which switches the spare table's list when it is exactly one known marker.
//
// Main thread, once, before the first download needs the spare list.

#include "app/Settings.h"

namespace nrob {

// The public resolvers to the network tools, the operator resolvers, test
// host, default spare list and network map to the spare table.
void ApplyNetworkSettings(const Settings& settings);

// Posts the look-up of the spare table's test host to its operator
// resolvers. False when it could not be posted (nothing to ask, no thread).
bool StartSpareAddressLookup();

}  // namespace nrob
