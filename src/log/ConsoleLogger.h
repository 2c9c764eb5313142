#pragma once

#include "log/BaseLogger.h"
#include "platform/Singleton.h"

namespace nrob {

// Lines to stdout; off until SetEnabled(true) (the settings may switch it on).
class ConsoleLogger : public BaseLogger, public CSingleton<ConsoleLogger> {
 public:
  ConsoleLogger();
  bool IsEnabled() const override;
  void SetEnabled(bool enabled);

 protected:
  void Output(const std::string& line) override;

 private:
  bool enabled_ = false;
};

}  // namespace nrob
