#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "util/UrlUtils.h"

namespace nrob {
namespace {

TEST(UrlUtilsTest, HostAndPort) {
  struct Row {
    const char* url;
    const char* host;
    int port;
  };
  const Row rows[] = {
      {"http://dl-2.cdn.example.com:8443/game/pkg.exe", "dl-2.cdn.example.com", 8443},  // control
      {"https://dl.example.com/pkg.exe", "dl.example.com", 443},
      {"https://dl.example.com", "dl.example.com", 443},
      {"http://dl.example.com:/x", "dl.example.com", 80},
      {"http://dl.example.com:x81/", "dl.example.com", 80},
      {"https://dl.example.com:0/", "dl.example.com", 443},
      {"http://dl.example.com: 81/", "dl.example.com", 80},
      {"http://dl.example.com:81abc", "dl.example.com", 81},
      {"dl.example.com:81", "dl.example.com", 81},
      {"http://10.0.0.5?q=1", "10.0.0.5", 80},
      {"http://dl_1.example.com/", "dl", 80},
      {"HTTPS://dl.example.com/", "dl.example.com", 80},  // the scheme test is case-sensitive
      // A colon or "@" past the host belongs to the path or query, not the authority.
      {"http://dl.example.com/get?t=12:30", "dl.example.com", 80},
      {"http://dl.example.com/a@b:99", "dl.example.com", 80},
      {"https://dl.example.com#frag:77", "dl.example.com", 443},
      {"http://user:secret@dl.example.com:8080/", "dl.example.com", 8080},
      {"http://[::1]:8080/", "", 8080},
      {"http://[::1]/", "", 80},
      {"", "", 80},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(UrlHost(row.url), row.host) << row.url;
    EXPECT_EQ(UrlPort(row.url), row.port) << row.url;
  }
}

TEST(UrlUtilsTest, IsHttpsUrlNeedsMoreThanTheScheme) {
  const std::pair<const char*, bool> rows[] = {
      {"https://a", true},  // control
      {"https", false},    {"https:", true}, {"http://a", false}, {"HTTPS://a", false}, {"", false},
  };
  for (auto [url, expected] : rows) EXPECT_EQ(IsHttpsUrl(url), expected) << url;
}

TEST(UrlUtilsTest, HttpsFirstIsStable) {
  std::vector<std::string> mixed = {"http://a", "https://b", "http://c", "https://d"};
  HttpsFirst(mixed);
  EXPECT_EQ(mixed, (std::vector<std::string>{"https://b", "https://d", "http://a", "http://c"}));

  std::list<std::string> plain = {"http://c", "http://a", "https"};
  HttpsFirst(plain);
  EXPECT_EQ(plain, (std::list<std::string>{"http://c", "http://a", "https"}));

  std::vector<std::string> empty;
  HttpsFirst(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace nrob
