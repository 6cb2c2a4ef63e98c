// The base of a class whose program-wide instance is one of the start-up objects: every user reaches
// that instance through Instance(). It does not prevent further instances, which are ordinary objects
// (tests build their own and may make one the program-wide instance for a while).
#pragma once

#include <utility>

template <class T>
class CStaticObject {
 public:
  // Null before the start-up object is built and after it has gone.
  static T* Instance() { return instance_; }
  // Makes `object` the program-wide instance (null: none); returns the one before.
  static T* SetInstance(T* object) { return std::exchange(instance_, object); }

 protected:
  CStaticObject() = default;
  ~CStaticObject() = default;

 private:
  static inline T* instance_ = nullptr;
};
