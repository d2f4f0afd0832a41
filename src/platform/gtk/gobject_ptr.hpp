// Owning pointers for GLib and GObject handles, so that no path leaks a reference.
#pragma once

#include <memory>

#include <glib-object.h>

namespace kv::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
    void operator()(GBytes* p) const {
        if (p) g_bytes_unref(p);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GErrorFree {
    void operator()(GError* p) const {
        if (p) g_error_free(p);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// Collects a GError from a C call: `GErrorOut e; f(..., e.out());`
class GErrorOut {
  public:
    GError** out() { return &raw_; }
    ~GErrorOut() {
        if (raw_) g_error_free(raw_);
    }
    explicit operator bool() const { return raw_ != nullptr; }
    const char* message() const { return raw_ ? raw_->message : ""; }

  private:
    GError* raw_ = nullptr;
};

}  // namespace kv::gtk
