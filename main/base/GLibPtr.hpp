// Owning handles for GLib and GObject values, free of GTK: each value is released the one right
// way (g_free, g_object_unref, g_error_free ...) when its handle goes, on every path out. They are
// the one owning handle of the core (Handle.hpp) with GLib's release functions.
#pragma once

#include <glib-object.h>

#include <memory>

#include "Handle.hpp"

namespace GLib {

// A reference to a GObject (of type T) that this handle owns.
template <class T>
using Object = App::Handle<T, g_object_unref>;
// A string of GLib's allocator.
using Chars = App::Handle<gchar, g_free>;
// A NULL-terminated string array of GLib's allocator.
using Variant = App::Handle<GVariant, g_variant_unref>;
using KeyFile = App::Handle<GKeyFile, g_key_file_free>;
using Uri = App::Handle<GUri, g_uri_unref>;

// Takes over a reference the caller holds (a "transfer full" result).
template <class T>
Object<T> own(T* object) {
  return Object<T>(object);
}

// The GError a call reports through its GError** argument: pass `error.out()`, then read it.
class Error {
 public:
  Error() = default;
  explicit Error(GError* e) : error_(e) {}
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { reset(); }

  // For the call's GError** argument; any earlier error is released first.
  GError** out() {
    reset();
    return &error_;
  }
  GError* get() const { return error_; }
  const GError* operator->() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's text, "" when there is none.
  const char* message() const { return error_ && error_->message ? error_->message : ""; }

 private:
  void reset() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace GLib
