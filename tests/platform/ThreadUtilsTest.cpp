#include "platform/ThreadUtils.h"

#include <gtest/gtest.h>

#include <thread>

namespace nrob {
namespace {

TEST(ThreadUtilsTest, NamesTheCallingThreadWithinTheKernelLimit) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"curl-workshop", "curl-workshop"},      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"}, {"dns线程名字", "dns线程名字"},  // 3 + 4 * 3 = 15 bytes: fits
      {"dns-线程名字", "dns-线程名"},  // 16 bytes: byte 15 is inside "字", which goes whole
  };
  for (const Case& c : cases) {
    std::string seen;
    std::thread([&] {
      SetCurrentThreadName(c.name);
      seen = CurrentThreadName();
    }).join();
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nrob
