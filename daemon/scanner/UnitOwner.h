#pragma once

#include <utility>

// Owns an object of a layer above the scanner (a signature unit, the verdict-name cache, the
// signature configuration) without the scanner knowing its code: whoever builds the database
// hands over the object together with the function that destroys it. T may stay incomplete here.
template <class T>
class UnitOwner {
 public:
  using Destroy = void (*)(T*);

  UnitOwner() = default;
  UnitOwner(T* object, Destroy destroy) : object_(object), destroy_(destroy) {}
  ~UnitOwner() { reset(); }
  UnitOwner(UnitOwner&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), destroy_(std::exchange(other.destroy_, nullptr)) {}
  UnitOwner& operator=(UnitOwner&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      destroy_ = std::exchange(other.destroy_, nullptr);
    }
    return *this;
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
  T* object_ = nullptr;
  Destroy destroy_ = nullptr;
};

// Convenience for the layer that knows T: an owner that deletes the object.
template <class T>
UnitOwner<T> ownUnit(T* object) {
  return UnitOwner<T>(object, [](T* p) { delete p; });
}
