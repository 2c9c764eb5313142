#include "platform/ThreadUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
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

TEST(ThreadUtilsTest, ErrnoTextNamesKnownAndUnknownValues) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  // Read on two threads at once: each gets its own text.
  std::string other;
  std::thread worker([&] { other = ErrnoText(EACCES); });
  std::string here = ErrnoText(123456);
  worker.join();
  EXPECT_EQ(other, "Permission denied");
  EXPECT_NE(here.find("123456"), std::string::npos) << here;
}

}  // namespace
}  // namespace nrob
