#include "thread/MainThreadDispatcher.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

#include "log/Log.h"
#include "thread/NowSeconds.h"

namespace nrob {

namespace {

constexpr double kBatchSeconds = 0.05;
constexpr char kFiredMessageName[] = "com.nerio.MainThreadFired";

using TaskCallback = void (*)(MainThreadTaskBase* task);

struct Entry {
  TaskCallback callback;
  CRefPtr<MainThreadTaskBase> task;
};

enum class State { kUninitialised, kRunning, kShutDown };

struct Dispatcher {
  std::mutex mutex;
  std::deque<Entry> queue;
  State state = State::kUninitialised;
  CMessageLoop* loop = nullptr;
  TargetHandle target = kNoTarget;
  uint32_t message = 0;
  std::atomic<double (*)()> clock{&NowSeconds};
  double lastReading = 0;  // main thread only
};

// Never destroyed: a worker may still post while the process exits.
Dispatcher& TheDispatcher() {
  static Dispatcher* dispatcher = new Dispatcher;
  return *dispatcher;
}

// Exceptions must not reach the loop: a task that throws is logged and the
// batch goes on with the next one.
void RunTask(MainThreadTaskBase* task) {
  try {
    task->Run();
  } catch (const std::exception& e) {
    NLOG_ERROR("MainThreadTask exception: %s", e.what());
  } catch (...) {
    NLOG_ERROR("MainThreadTask exception: unknown type");
  }
}

// Seconds, never less than an earlier reading.
double ReadClock(Dispatcher& d) {
  double now = d.clock.load()();
  if (now < d.lastReading) now = d.lastReading;
  d.lastReading = now;
  return now;
}

// With the dispatcher's lock held (the lock order is dispatcher, then loop).
void PostFiredMessage(Dispatcher& d) {
  if (d.state == State::kRunning) d.loop->PostMessage(d.target, d.message, 0, 0);
}

intptr_t DispatcherProc(TargetHandle, uint32_t msg, uintptr_t, intptr_t, void*) {
  Dispatcher& d = TheDispatcher();
  uint32_t fired;
  {
    std::lock_guard lock(d.mutex);
    fired = d.message;
  }
  if (msg == fired) RunPendingTasks();
  return 0;
}

}  // namespace

void InitMainThreadDispatcher(CMessageLoop* loop) {
  if (loop == nullptr) loop = &CMessageLoop::Instance();
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  if (d.state == State::kRunning && d.loop->IsTarget(d.target)) return;
  d.loop = loop;
  d.message = loop->RegisterMessage(kFiredMessageName);
  d.target = loop->CreateTarget(&DispatcherProc, nullptr);
  d.state = State::kRunning;
  if (!d.queue.empty()) PostFiredMessage(d);
}

void ShutdownMainThreadDispatcher() {
  Dispatcher& d = TheDispatcher();
  std::deque<Entry> released;
  {
    std::lock_guard lock(d.mutex);
    released.swap(d.queue);
    if (d.loop != nullptr) d.loop->DestroyTarget(d.target);
    d.target = kNoTarget;
    d.message = 0;
    d.state = State::kShutDown;
  }
  // Released outside the lock: a task's destructor may post.
}

void PostToMainThread(CRefPtr<MainThreadTaskBase> task) {
  if (!task) return;
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  // After shutdown the task is never run: `task` still holds it and releases
  // it on return, after the lock is left.
  if (d.state == State::kShutDown) return;
  bool wasEmpty = d.queue.empty();
  d.queue.push_back(Entry{&RunTask, std::move(task)});
  if (wasEmpty) PostFiredMessage(d);
}

void PostToMainThread(std::function<void()> function) {
  if (!function) return;
  PostToMainThread(
      +[](const std::function<void()>& f) { f(); }, std::move(function));
}

void RunPendingTasks() {
  Dispatcher& d = TheDispatcher();
  double start = ReadClock(d);
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(d.mutex);
      if (d.queue.empty()) return;
      entry = std::move(d.queue.front());
      d.queue.pop_front();
    }
    entry.callback(entry.task.get());
    entry.task.Reset();  // usually the last reference: the task dies here
    if (ReadClock(d) - start > kBatchSeconds) {
      std::lock_guard lock(d.mutex);
      // Let the loop handle other messages before the rest of the queue.
      if (!d.queue.empty()) PostFiredMessage(d);
      return;
    }
  }
}

TargetHandle MainThreadDispatcherTarget() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  return d.target;
}

uint32_t MainThreadFiredMessage() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  return d.message;
}

size_t PendingMainThreadTasks() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard lock(d.mutex);
  return d.queue.size();
}

void SetMainThreadDispatcherClock(double (*nowSeconds)()) {
  Dispatcher& d = TheDispatcher();
  d.clock = nowSeconds != nullptr ? nowSeconds : &NowSeconds;
  d.lastReading = 0;  // the running maximum belongs to the clock it was taken from
}

}  // namespace nrob
