#pragma once

#include <type_traits>
#include <utility>

// Owns an object of a layer above the scanner (a signature unit, the verdict-name cache, the
// signature configuration) without the scanner knowing its code: whoever builds the database
// hands over the object together with the function that destroys it. The database holds them as
// UnitOwner<void>; the layer that knows the class reads them back through its own typed access.
template <class T>
class UnitOwner {
 public:
  using Destroy = void (*)(void*);

  UnitOwner() = default;
  UnitOwner(T* object, Destroy destroy) : object_(object), destroy_(destroy) {}
  ~UnitOwner() { reset(); }
  UnitOwner(UnitOwner&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), destroy_(std::exchange(other.destroy_, nullptr)) {}
  // A typed owner handed to an untyped place keeps its destroy function.
  template <class U>
  requires(std::is_void_v<T> && !std::is_void_v<U>) UnitOwner(UnitOwner<U>&& other)
  noexcept : destroy_(other.destroy_) {
    object_ = other.object_;
    other.object_ = nullptr;
    other.destroy_ = nullptr;
  }
  UnitOwner& operator=(UnitOwner&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      destroy_ = std::exchange(other.destroy_, nullptr);
    }
    return *this;
  }
  template <class U>
  requires(std::is_void_v<T> && !std::is_void_v<U>) UnitOwner& operator=(UnitOwner<U>&& other) noexcept {
    return *this = UnitOwner(std::move(other));
  }
  UnitOwner(const UnitOwner&) = delete;
  UnitOwner& operator=(const UnitOwner&) = delete;

  // Destroys the object now (nothing when empty).
  void reset() {
    T* object = std::exchange(object_, nullptr);
    Destroy destroy = std::exchange(destroy_, nullptr);
    if (object && destroy) destroy(object);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  template <class>
  friend class UnitOwner;
  T* object_ = nullptr;
  Destroy destroy_ = nullptr;
};

// Convenience for the layer that knows T: an owner that deletes the object.
template <class T>
UnitOwner<T> ownUnit(T* object) {
  return UnitOwner<T>(object, [](void* p) { delete static_cast<T*>(p); });
}
