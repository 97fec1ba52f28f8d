#pragma once

// Completion and event handlers for WebView2: a COM object whose Invoke forwards to a
// function. Every handler interface the shell implements has an Invoke of two arguments.

#include <atomic>
#include <functional>
#include <utility>

#include "shell/windows/com_ptr.h"

// Ends through Release, never through a pointer to the interface: see webview2.h.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace shell::win {

template <class Iface, class A, class B>
class Callback final : public Iface {
 public:
  using Fn = std::function<HRESULT(A, B)>;

  static ComPtr<Iface> New(Fn fn) { return ComPtr<Iface>::Adopt(new Callback(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == Iface::iid) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_ ? fn_(a, b) : S_OK; }

 private:
  explicit Callback(Fn fn) : fn_(std::move(fn)) {}
  ~Callback() = default;

  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

}  // namespace shell::win

#pragma GCC diagnostic pop
