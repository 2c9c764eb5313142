#pragma once

// The network tool thread: ping, route trace and name lookup block for
// seconds, so they run here, one at a time in posting order, fed by a queue of
// owned tasks. The worker exists only while there is work: a posting starts
// it when none is taking tasks, and it ends when it finds the queue empty.
//
// The hand-over between an ending worker and a new posting: `working_`
// (under the queue lock) says whether a worker will still look at the queue.
// The worker clears it in the same locked step in which it finds the queue
// empty; a posting that then finds it clear starts a new worker, first
// waiting for the old one to finish leaving Run. So no task is left behind by
// a worker that was already on its way out.
//
// Threads: the posting functions, AddTask and Start on the main thread (the
// owner); Run on the worker. The result functions run on the main thread.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "nettool/NetToolTask.h"
#include "thread/SimpleThread.h"

namespace nrob {

class CNetToolThread : public CSimpleThread {
 public:
  // The process-wide thread, made on first use, released at exit.
  static const std::shared_ptr<CNetToolThread>& Instance();

  // Own with std::make_shared (see CSimpleThread).
  CNetToolThread() = default;
  // Stop(100); the tasks still queued are dropped without a result.
  ~CNetToolThread() override;

  // Appends `task` to the queue; it runs once the worker reaches it.
  void AddTask(std::unique_ptr<CNetToolTask> task);
  // Makes sure a worker will take the queued tasks. False when no thread could be
  // started; the tasks stay queued for the next posting.
  bool Start() override;

  size_t PendingTasks() const;
  // Tests: called on the worker after it has found the queue empty and given up
  // its turn, just before Run returns. Set while no worker runs.
  void SetEndingHookForTest(std::function<void()> hook) { endingHook_ = std::move(hook); }

 protected:
  void Run() override;

 private:
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<CNetToolTask>> queue_;  // oldest first; under mutex_
  bool working_ = false;                            // under mutex_: a worker still takes tasks
  std::function<void()> endingHook_;
};

// The posting functions. Each makes the task, queues it on `thread` and
// returns the result of Start(), or returns false and makes nothing when a
// check fails. `resultCallback` gets the outcome on the main thread; callers
// pass their own (the statistics collector's per kind, or the application's
// spare-address handler), so this layer depends on none of them.
// Refused: a target shorter than 3 bytes, a null result function.
bool PostPingTask(const std::string& target, CNetToolThread& thread, void* userValue,
                  NetToolResultCallback resultCallback);
bool PostTraceRouteTask(const std::string& target, CNetToolThread& thread, void* userValue,
                        NetToolResultCallback resultCallback);
// Also refused: a null user value. Asks the public resolvers.
bool PostLookUpTask(void* userValue, CNetToolThread& thread, const std::string& target,
                    NetToolResultCallback resultCallback);
// Asks `servers` (see CNSLookUpTask).
bool PostLookUpTask(void* userValue, CNetToolThread& thread, const std::string& target,
                    const std::string& servers, NetToolResultCallback resultCallback);

}  // namespace nrob
