/*
 * Holds the spare table's configuration and picks the list in force from the look-up's answer.
 * Configure resets the current list to the default; OnSpareDNSResult turns a successful answer
 * into a list through ListForAnswer and switches only when that list is not empty. A failed or
 * empty answer is logged and changes nothing.
 */
#include "app/SpareTable.h"

#include <cstdint>
#include <vector>

#include "log/Log.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

// The answer's addresses without empty pieces ("a;" is one address).
std::vector<std::string> AnswerAddresses(const std::string& text) {
  std::vector<std::string> addresses;
  for (std::string piece : SplitBySemicolon(text)) {
    TrimSpace(piece);
    if (!piece.empty()) addresses.push_back(piece);
  }
  return addresses;
}

// The id printed with a result: the low 32 bits of the user pointer.
unsigned PointerId(const void* user) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)); }

}  // namespace

void CSpareTable::Configure(const std::string& operatorResolvers, const std::string& testHost,
                            const std::string& defaultList,
                            const std::map<std::string, std::string>& networkMap) {
  // Configure may only run on the thread the checker is bound to, like the other writers of the
  // table.
  NROB_CHECK_ON_THREAD(mainThread_);
  operatorResolvers_ = operatorResolvers;
  testHost_ = testHost;
  defaultList_ = defaultList;
  // Reconfiguring drops any list an earlier look-up chose.
  currentList_ = defaultList;
  networkMap_ = networkMap;
}

std::string CSpareTable::ListForAnswer(const std::string& addresses) const {
  std::vector<std::string> answer = AnswerAddresses(addresses);
  // Two addresses, even two markers, give "" and keep the current list; so does one marker mapped
  // to an empty text, since the caller treats "" as no match.
  if (answer.size() != 1) return {};
  auto found = networkMap_.find(answer.front());
  return found == networkMap_.end() ? std::string() : found->second;
}

CSpareTable& GetSpareTable() {
  // A function-local static: built on the first call, and the language makes that first
  // construction thread-safe.
  static CSpareTable table;
  return table;
}

void OnSpareDNSResult(int32_t code, void* user, const std::string& host, const std::string& addresses) {
  if (code != 0 || addresses.empty()) {
    NLOG_INFO("dns_result_callback OnSpareDNSResult 失败 code:%d, domain:%s ,id:0x%x", code, host.c_str(),
              PointerId(user));
    return;
  }
  NLOG_INFO("dns_result_callback OnSpareDNSResult 解析成功 code:%d, domain:%s, ip_list:%s, id:0x%x", code,
            host.c_str(), addresses.c_str(), PointerId(user));
  CSpareTable& table = GetSpareTable();
  std::string list = table.ListForAnswer(addresses);
  // No marker match: the default (or earlier chosen) list stays in force.
  if (list.empty()) return;
  table.SetCurrentSpareList(list);
  NLOG_INFO("解析ip列表为:%s", list.c_str());
}

}  // namespace nrob
