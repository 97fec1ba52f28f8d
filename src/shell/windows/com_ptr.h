#pragma once

// An owning COM interface pointer: one reference, released when the owner goes.

#include <unknwn.h>

#include <utility>

namespace shell::win {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds (a fresh object, an out-parameter).
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own (a borrowed argument of a callback).
  static ComPtr Retain(T* p) {
    if (p != nullptr) p->AddRef();
    return Adopt(p);
  }

  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: drops what is held and lets the callee fill in a new reference.
  T** put() {
    reset();
    return &p_;
  }

  // The same object under another interface, or empty when it has none.
  template <class U>
  ComPtr<U> As(const IID& iid) const {
    ComPtr<U> out;
    if (p_ != nullptr && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(out.put())))) {
      out.reset();
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace shell::win
