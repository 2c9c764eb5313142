#pragma once

// One network analysis of a download source's host, carried by the task's
// log record: a ping, a route trace and a name lookup made at one time. The
// meta file keeps a record's entries under "nt" as maps
//   {"domain": String, "nslookup": String, "ping": String,
//    "time": Integer (seconds since 1970), "traceroot": String}
// and an entry read back from there has all its results in hand (no flag
// set). Nothing in this program makes a new entry: a record carries entries
// only when its meta file brought some.

#include <cstdint>
#include <string>

#include "core/ProtoValue.h"

namespace nrob {

struct NetAnalysisEntry {
  // Results still awaited; true in a new entry.
  bool pingPending = true;
  bool tracePending = true;
  bool lookupPending = true;
  int32_t time = 0;    // seconds since 1970
  std::string domain;  // the host name or dotted address analysed
  std::string ping;    // the texts of the three tools
  std::string traceRoute;
  std::string nsLookup;

  // From a saved map; a key that is missing or of another kind reads as 0 or "".
  static NetAnalysisEntry FromMeta(const ProtoValue& saved);
  ProtoValue ToMeta() const;
};

}  // namespace nrob
