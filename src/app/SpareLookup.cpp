/*
 * Turns the settings into the forms the network tools and the spare table take, and starts the one
 * look-up that may replace the default spare list. ApplyNetworkSettings must run first:
 * StartSpareAddressLookup reads the resolvers and test host that Configure stored. Lists are
 * joined with ";", the separator the spare table splits on.
 */
#include "app/SpareLookup.h"

#include <map>
#include <string>

#include "app/SpareTable.h"
#include "log/Log.h"
#include "nettool/NetSettings.h"
#include "nettool/NetToolThread.h"

namespace nrob {

void ApplyNetworkSettings(const Settings& settings) {
  SetPublicDnsServers(settings.publicResolvers);
  std::string operatorResolvers;
  for (const std::string& resolver : settings.operatorResolvers) {
    if (!operatorResolvers.empty()) operatorResolvers += ';';
    operatorResolvers += resolver;
  }
  std::map<std::string, std::string> networkMap;
  // Each key of spareMap gets the text SpareListFor gives for it; the entry's own value is not
  // read here.
  for (const auto& entry : settings.spareMap) networkMap[entry.first] = settings.SpareListFor(entry.first);
  std::string defaultList;
  for (const std::string& address : settings.spareDefault) {
    if (!defaultList.empty()) defaultList += ';';
    defaultList += address;
  }
  GetSpareTable().Configure(operatorResolvers, settings.dnsTestHost, defaultList, networkMap);
}

bool StartSpareAddressLookup() {
  CSpareTable& table = GetSpareTable();
  // Either one empty means there is nothing to ask, so the current list stays the default that
  // Configure set.
  if (table.OperatorResolvers().empty() || table.TestHost().empty()) {
    NLOG_INFO("StartSpareAddressLookup: no operator resolvers or test host; the default spare list stays");
    return false;
  }
  // The table is the look-up's user value: the posting refuses a null one.
  return PostLookUpTask(&table, *CNetToolThread::Instance(), table.TestHost(), table.OperatorResolvers(),
                        &OnSpareDNSResult);
}

}  // namespace nrob
