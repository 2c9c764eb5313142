#pragma once

#include "log/BaseLogger.h"
#include "platform/Singleton.h"

namespace nrob {

// The live diagnostic channel: every line goes to stderr. On from creation.
class TraceLogger : public BaseLogger, public CSingleton<TraceLogger> {
 public:
  TraceLogger();
  bool IsEnabled() const override;
  void SetEnabled(bool enabled);

 protected:
  void Output(const std::string& line) override;

 private:
  bool enabled_ = true;
};

}  // namespace nrob
