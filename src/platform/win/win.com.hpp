// COM objects owned the way every other handle here is: from the moment they are made, released
// on every path. And the small COM objects WebView2 wants from us (its completion and event
// handlers), made from a lambda.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <utility>

namespace kv::win {

template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a reference the caller already owns.
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    // Adds a reference of its own.
    static ComPtr share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what was held first.
    T** out() {
        reset();
        return &p_;
    }
    // Another interface of the same object; empty when it has none.
    template <class U>
    ComPtr<U> query(const IID& iid) const {
        ComPtr<U> u;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(u.out()));
        return u;
    }

  private:
    T* p_ = nullptr;
};

namespace detail {

template <class M>
struct InvokeOf;
template <class C, class... A>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
    template <class I, class F>
    struct Impl : I {
        explicit Impl(F f) : fn(std::move(f)) {}
        HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn(a...); }
        F fn;
    };
};

}  // namespace detail

// A handler object implementing interface I (a WebView2 handler with one Invoke method) by
// calling `fn`. It starts with one reference, which the returned pointer owns.
template <class I, class F>
ComPtr<I> make_handler(const IID& iid, F fn) {
    using Base = typename detail::InvokeOf<decltype(&I::Invoke)>::template Impl<I, F>;
    struct Handler final : Base {
        Handler(const IID& id, F f) : Base(std::move(f)), iid(id) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
            if (!out) return E_POINTER;
            if (IsEqualIID(riid, iid) || IsEqualIID(riid, IID_IUnknown)) {
                *out = static_cast<I*>(this);
                AddRef();
                return S_OK;
            }
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override {
            const ULONG left = --refs;
            if (left == 0) delete this;
            return left;
        }
        const IID& iid;
        std::atomic<ULONG> refs{1};
    };
    return ComPtr<I>::adopt(new Handler(iid, std::move(fn)));
}

}  // namespace kv::win
