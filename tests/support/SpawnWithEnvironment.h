#pragma once

// Starts a program the way the end-to-end tests do: an argument vector, this
// process's environment with `extraEnv` ("NAME=value") added after it, stdout
// and stderr into files (appended or truncated). The pid, or -1 with a test
// failure.

#include <fcntl.h>
#include <spawn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

namespace nrob::test {

inline pid_t SpawnWithEnvironment(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv, const std::string& outPath,
                                  const std::string& errPath, bool append) {
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), flags, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), flags, 0600);
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << program;
  return error == 0 ? pid : -1;
}

}  // namespace nrob::test
