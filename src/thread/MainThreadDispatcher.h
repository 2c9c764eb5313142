#pragma once

// The one process-wide queue through which workers hand work to the main
// thread. A hidden message target (the "ThreadingWindowClass" message-only
// window of the installer) receives the registered message
// "com.nerio.MainThreadFired" and runs the queued tasks in order, in batches:
// a batch gives the loop back once more than 0.05 s have passed, re-posting
// the message for the rest.
//
// One message per burst: a post wakes the loop only when it finds the queue
// empty; while entries wait, the batch running or the message in flight picks
// new ones up. The queue lock is held only to append, to take the front entry
// and to shut down, never while a task runs, so a task may post.
//
// A task that runs a nested loop (a modal box) holds back the tasks behind it
// until it returns: open modal windows from window messages, not from tasks.
//
// Threads: PostToMainThread from any thread; everything else on the main thread.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/MessageLoop.h"
#include "thread/MainThreadTask.h"
#include "thread/RefPtr.h"

namespace nrob {

// Creates the hidden target on `loop` (null: the process loop) and registers the
// message. A second call does nothing while the target exists. Tasks posted
// before it (which should not happen: start workers afterwards) run once it is done.
void InitMainThreadDispatcher(CMessageLoop* loop = nullptr);
// Releases every queued task without running it and destroys the hidden target.
// Tasks posted afterwards are released at once and never run.
void ShutdownMainThreadDispatcher();

// Any thread; returns at once. The queue takes its own reference. Null is ignored.
void PostToMainThread(CRefPtr<MainThreadTaskBase> task);
// Runs `function` on the main thread.
void PostToMainThread(std::function<void()> function);
// Runs function(args...) on the main thread with copies of `args` made now
// (its result, if any, is dropped).
template <typename Result, typename... Params, typename... Args>
void PostToMainThread(Result (*function)(Params...), Args&&... args) {
  using Task = MainThreadTaskN<Result (*)(Params...), std::decay_t<Params>...>;
  PostToMainThread(CRefPtr<MainThreadTaskBase>(new Task(function, std::forward<Args>(args)...)));
}

// One batch; called by the hidden target for its message.
void RunPendingTasks();

// The hidden target and its message, kNoTarget / 0 while not initialised.
TargetHandle MainThreadDispatcherTarget();
uint32_t MainThreadFiredMessage();
size_t PendingMainThreadTasks();
// Seconds; the clock batches are measured with (null: NowSeconds). Main thread.
void SetMainThreadDispatcherClock(double (*nowSeconds)());

}  // namespace nrob
