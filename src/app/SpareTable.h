#pragma once

// The spare address table: the server addresses the download engine may pin
// its spare peers to, and how the list in force is chosen. At start the
// program asks the operator's own name servers for a test host name; the
// answer is a marker address that names the client's network, and the
// network map turns one marker into the list to use. Anything but exactly one
// known marker keeps the default list.
//
// Texts hold IPv4 addresses separated by ";" ("192.0.2.1;192.0.2.2").
// The table starts empty; the application fills it from its settings at
// start (Configure), before the look-up and before any download.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <string>

#include "platform/ThreadChecker.h"

namespace nrob {

class CSpareTable {
 public:
  // Replaces every entry; the current list becomes `defaultList`.
  void Configure(const std::string& operatorResolvers, const std::string& testHost,
                 const std::string& defaultList, const std::map<std::string, std::string>& networkMap);

  // The operator's name servers, asked in this order.
  const std::string& OperatorResolvers() const { return operatorResolvers_; }
  const std::string& TestHost() const { return testHost_; }
  const std::string& DefaultList() const { return defaultList_; }
  // The list the download engine is given.
  const std::string& CurrentSpareList() const {
    NROB_CHECK_ON_THREAD(mainThread_);
    return currentList_;
  }
  // Marker address -> list text.
  const std::map<std::string, std::string>& NetworkMap() const { return networkMap_; }

  // The marker's list when `addresses` holds exactly one address and it is a
  // marker; empty otherwise.
  std::string ListForAnswer(const std::string& addresses) const;
  void SetCurrentSpareList(const std::string& list) {
    NROB_CHECK_ON_THREAD(mainThread_);
    currentList_ = list;
  }

 private:
  std::string operatorResolvers_;
  std::string testHost_;
  std::string defaultList_;
  std::string currentList_;
  std::map<std::string, std::string> networkMap_;
  CThreadChecker mainThread_;
};

// The process-wide table.
CSpareTable& GetSpareTable();

// The result function of the start-up look-up (main thread): code 0 and the
// answer's addresses joined with ";". Exactly one marker address switches the
// current list to that marker's list; every other answer leaves it alone.
void OnSpareDNSResult(int32_t code, void* user, const std::string& host, const std::string& addresses);

}  // namespace nrob
