#pragma once

// A request scheduler: keeps the known requests in the order they were
// added, starts them in priority order (1 before 0, then by age) up to a
// limit of concurrently running ones, restarts its scan when a start fails,
// ends a request whose start finds nothing left to do (IsNothingToDo) as a
// success, releases requests waiting for a retry, ends stalled ones, and routes each
// transfer notification to the request whose current transfer sent it.
//
// Requests are not owned. A request leaves the list through RemoveRequest
// (its Stop calls it) before it is destroyed.
//
// Main thread only.

#include <cstdint>
#include <vector>

#include "http/CurlListener.h"
#include "http/HttpBase.h"
#include "platform/ThreadChecker.h"

namespace nrob {

class CHttpMgr : public CurlListener {
 public:
  static constexpr int32_t kDefaultLimit = 10;

  struct RequestKey {
    uint32_t id = 0;
    uint32_t addTime = 0;
  };

  explicit CHttpMgr(int32_t limit = kDefaultLimit);

  void OnDone(CCurlBase* transfer, int32_t code) override;
  void OnRecvProgress(CCurlBase* transfer, uint64_t count) override;
  void OnSendProgress(CCurlBase* transfer, uint64_t count) override;
  void OnHeader(CCurlBase* transfer, int32_t status, const ProtoValue& headers,
                const std::string& ip) override;
  void OnRemoved(CCurlBase* transfer) override;
  void OnStarted(CCurlBase* transfer) override;

  // Lists the request with a new id and add time and schedules, unless it is
  // waiting for a retry. A request listed already keeps its entry, id and time.
  virtual RequestKey AddRequest(CHttpBase* request);
  // Unlists it; when it was running, frees its slot and schedules. True.
  virtual bool RemoveRequest(CHttpBase* request);
  ~CHttpMgr() override;

  void Schedule();
  // Every 500 ms: requests whose retry delay is over stop waiting.
  void CheckRetries();
  // Every 1000 ms: requests without activity for longer than their stall
  // limit end with (3, 3002).
  void CheckStalls();
  bool IsKnownRequest(const CHttpBase* request) const;
  // At shutdown, with the workshop stopped: forgets every request, clears
  // their scheduler, workshop and running mark, then tells each (OnDetached).
  void DetachAll();

  int32_t GetLimit() const { return limit_; }
  int32_t GetRunningCount() const { return running_; }
  size_t GetRequestCount() const { return requests_.size(); }

 private:
  CHttpBase* FindByTransfer(const CCurlBase* transfer) const;
  // One pass over the requests of `priority`; false when the limit was reached.
  bool SchedulePass(int32_t priority);

  std::vector<CHttpBase*> requests_;
  int32_t limit_;
  int32_t running_ = 0;
  CThreadChecker mainThread_;
};

}  // namespace nrob
