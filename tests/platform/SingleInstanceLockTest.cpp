/*
 * Tests CSingleInstanceLock, a named lock kept as a file in XDG_RUNTIME_DIR. The fixture points
 * that variable at a fresh temporary folder for each test and restores it afterwards. The cases
 * cover which names are accepted, exclusion between two lock objects in one process, refusal of a
 * planted symbolic link, and release of the lock when the process holding it is killed.
 */
#include "platform/SingleInstanceLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/TempDir.h"

namespace nrob {
namespace {

// Each test locks in a folder of its own, named through XDG_RUNTIME_DIR.
class SingleInstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    const char* old = getenv("XDG_RUNTIME_DIR");
    // A separate flag is needed so that a variable that was unset is unset again in TearDown, not
    // set to empty.
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  TempDir folder_{"nrob_lock_"};
  std::string old_;
  bool hadOld_ = false;
};

TEST_F(SingleInstanceLockTest, NamesMustBePlainFileNames) {
  EXPECT_EQ(CSingleInstanceLock::LockPath("nrob_install_20170309"),
            folder_.Join("nrob_install_20170309.lock"));
  for (std::string bad :
       {std::string(), std::string("."), std::string(".."), std::string("../escape"), std::string("a/b"),
        std::string("/abs"), std::string("nul\0x", 5), std::string(201, 'x')}) {
    EXPECT_EQ(CSingleInstanceLock::LockPath(bad), "") << bad;
    CSingleInstanceLock lock;
    EXPECT_FALSE(lock.Acquire(bad)) << bad;
  }
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative runtime folder is ignored, and the lock goes to /tmp.
  EXPECT_EQ(CSingleInstanceLock::LockPath("n"), "/tmp/n.lock");
}

TEST_F(SingleInstanceLockTest, OneHolderAtATimeWithinTheProcess) {
  CSingleInstanceLock first;
  CSingleInstanceLock second;
  ASSERT_TRUE(first.Acquire("nrob_install_20170309"));
  EXPECT_TRUE(first.IsHeld());
  // A second object in the same process is refused while the first holds the name; a different
  // name is independent of it.
  EXPECT_FALSE(second.Acquire("nrob_install_20170309"));
  EXPECT_FALSE(second.IsHeld());
  EXPECT_TRUE(second.Acquire("another_name"));
  first.Release();
  EXPECT_TRUE(second.Acquire("nrob_install_20170309"));
}

TEST_F(SingleInstanceLockTest, RefusesAPlantedSymbolicLink) {
  std::string target = folder_.Join("victim");
  // The dangling link sits where the lock file would go, and Acquire must neither follow it nor
  // create its target.
  ASSERT_EQ(symlink(target.c_str(), folder_.Join("planted.lock").c_str()), 0);
  CSingleInstanceLock lock;
  EXPECT_FALSE(lock.Acquire("planted"));
  struct stat info {};
  EXPECT_NE(stat(target.c_str(), &info), 0);  // nothing was created through the link
}

TEST_F(SingleInstanceLockTest, ALockHeldByAnotherProcessDiesWithIt) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    CSingleInstanceLock lock;
    char held = lock.Acquire("nrob_install_20170309") ? 'y' : 'n';
    // _exit keeps the forked copy from running the test framework's exit handlers.
    if (write(ready[1], &held, 1) != 1) _exit(2);
    for (;;) pause();  // holds the lock until killed
  }
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  EXPECT_EQ(held, 'y');

  CSingleInstanceLock lock;
  EXPECT_FALSE(lock.Acquire("nrob_install_20170309"));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // The child is reaped before the retry, so the lock can be free only because its holder is dead.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(lock.Acquire("nrob_install_20170309"));
}

}  // namespace
}  // namespace nrob
