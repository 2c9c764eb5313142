#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace nrob {

// Holds one reference to a reference-counted object (CRefThreadSafeBase), or
// none. Copies add a reference, destruction and reassignment release one. A
// CRefPtr object itself is not shared between threads; copies of it are.
template <typename T>
class CRefPtr {
 public:
  CRefPtr() = default;
  CRefPtr(std::nullptr_t) {}              // NOLINT: null converts implicitly
  CRefPtr(T* object) : object_(object) {  // NOLINT: as a raw pointer would
    if (object_ != nullptr) object_->AddRef();
  }
  CRefPtr(const CRefPtr& other) : CRefPtr(other.object_) {}
  CRefPtr(CRefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CRefPtr(const CRefPtr<U>& other) : CRefPtr(other.get()) {}  // NOLINT: derived to base
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CRefPtr(CRefPtr<U>&& other) noexcept : object_(other.Detach()) {}  // NOLINT: derived to base
  ~CRefPtr() { Reset(); }

  CRefPtr& operator=(CRefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  // Drops the reference held, if any.
  void Reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Gives up the reference without releasing it: the caller now owns it.
  T* Detach() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  friend bool operator==(const CRefPtr& a, const CRefPtr& b) { return a.object_ == b.object_; }

 private:
  T* object_ = nullptr;
};

}  // namespace nrob
