// Owning handles for GLib and GObject values, free of GTK: each value is released the one right
// way (g_free, g_object_unref, g_error_free ...) when its handle goes, on every path out.
#pragma once

#include <glib-object.h>

#include <memory>

namespace GLib {

namespace detail {
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct Free {
  void operator()(gpointer p) const { g_free(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
}  // namespace detail

// A reference to a GObject (of type T) that this handle owns.
template <class T>
using Object = std::unique_ptr<T, detail::ObjectUnref>;
// A string of GLib's allocator.
using Chars = std::unique_ptr<gchar, detail::Free>;
// A NULL-terminated string array of GLib's allocator.
using Strv = std::unique_ptr<gchar*, detail::StrvFree>;
using Variant = std::unique_ptr<GVariant, detail::VariantUnref>;
using KeyFile = std::unique_ptr<GKeyFile, detail::KeyFileFree>;
using Uri = std::unique_ptr<GUri, detail::UriUnref>;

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
