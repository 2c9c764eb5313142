#pragma once

// The jobs of the network tool thread: a name lookup against chosen name
// servers, a route trace and a ping. Each runs once on the tool thread and
// sends its outcome back to the main thread as (code, user value, target,
// text) for the result function its poster gave.
//
// | Task            | Code                           | Text                                   |
// |-----------------|--------------------------------|----------------------------------------|
// | CNSLookUpTask   | 0 answered, -1 no server did   | IPv4 addresses joined by ";" (or "")   |
// | CTraceRootTask  | 0                              | the route trace text                   |
// | CPingTask       | 0                              | the ping text                          |
//
// Exactly one result per task: a tool that throws before it posted its
// result is reported as a failure (-1, ""), one that throws afterwards adds
// nothing (Execute).
//
// Threads: made on the main thread, run and destroyed on the tool thread; the
// result function runs on the main thread.

#include <cstdint>
#include <string>

namespace nrob {

// Runs on the main thread with the task's outcome. `user` is the poster's
// value, handed back untouched.
using NetToolResultCallback = void (*)(int32_t code, void* user, const std::string& target,
                                       const std::string& text);

class CNetToolTask {
 public:
  CNetToolTask(std::string target, NetToolResultCallback resultCallback, void* userValue);
  virtual ~CNetToolTask() = default;
  CNetToolTask(const CNetToolTask&) = delete;
  CNetToolTask& operator=(const CNetToolTask&) = delete;

  // Tool thread. Runs the tool and posts its result once.
  virtual bool Run() = 0;
  // Tool thread. Run, with its result guaranteed: when Run throws or returns
  // without a result, posts (-1, "") unless it posted one. Never throws.
  bool Execute();

  const std::string& target() const { return target_; }

 protected:
  // At most one result is posted; a second call is logged and dropped.
  void PostResult(int32_t code, const std::string& text);

 private:
  std::string target_;  // host name or dotted IPv4 address
  NetToolResultCallback resultCallback_;
  void* userValue_;  // not owned
  bool posted_ = false;
};

class CNSLookUpTask : public CNetToolTask {
 public:
  // `servers`: dotted IPv4 name servers separated by ";", asked in order until
  // one answers; every piece counts, an empty one too (it fails like a silent
  // server). Empty: the public resolvers (PublicDnsServers()).
  CNSLookUpTask(std::string target, std::string servers, NetToolResultCallback resultCallback,
                void* userValue);
  bool Run() override;

 private:
  std::string servers_;
};

class CTraceRootTask : public CNetToolTask {
 public:
  using CNetToolTask::CNetToolTask;
  bool Run() override;
};

class CPingTask : public CNetToolTask {
 public:
  using CNetToolTask::CNetToolTask;
  bool Run() override;
};

}  // namespace nrob
