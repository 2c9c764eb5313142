#pragma once

namespace nrob {

// Process-wide object of type T, created on first use (thread-safe) and
// destroyed at exit in reverse order of creation. Derive T from CSingleton<T>.
template <typename T>
class CSingleton {
 public:
  static T& Instance() {
    static T instance;
    return instance;
  }

 protected:
  CSingleton() = default;
  ~CSingleton() = default;

 public:
  CSingleton(const CSingleton&) = delete;
  CSingleton& operator=(const CSingleton&) = delete;
};

}  // namespace nrob
