// One owning handle for every C library's values: a unique_ptr whose deleter is the library's own
// release function, so each value is released the one right way on every path out.
//   App::Handle<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
#pragma once

#include <memory>

namespace App {

template <auto release>
struct Release {
  template <class T>
  void operator()(T* p) const {
    if (p) release(p);
  }
};

template <class T, auto release>
using Handle = std::unique_ptr<T, Release<release>>;

}  // namespace App
