// The owning GLib handles: each releases what it holds exactly once, and a GError reported
// through out() is kept for reading and released with its handle or before the next call.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "GLibPtr.hpp"

namespace {

// Counts the objects finalized: a handle that leaks or releases twice shows in the count.
int finalized = 0;

void countFinalized(gpointer, GObject*) {
  ++finalized;
}

GObject* watchedObject() {
  GObject* o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(o, countFinalized, nullptr);
  return o;
}

gboolean failWith(const char* text, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, text);
  return FALSE;
}

}  // namespace

TEST(GLibPtr, ObjectHandleDropsItsOneReference) {
  finalized = 0;
  GObject* shared = watchedObject();
  {
    auto first = GLib::own(shared);
    GLib::Object<GObject> second(G_OBJECT(g_object_ref(shared)));
    second.reset();
    EXPECT_EQ(finalized, 0);  // the first handle still holds it
  }
  EXPECT_EQ(finalized, 1);
  EXPECT_FALSE(GLib::own<GObject>(nullptr));  // an absent result releases nothing
}

TEST(GLibPtr, ErrorKeepsTheReportedMessage) {
  GLib::Error error;
  EXPECT_FALSE(error);
  EXPECT_STREQ(error.message(), "");
  EXPECT_FALSE(failWith("ilk", error.out()));
  ASSERT_TRUE(error);
  EXPECT_STREQ(error.message(), "ilk");
  // A second call through the same handle starts from no error (GLib refuses to overwrite one).
  EXPECT_FALSE(failWith("ikinci", error.out()));
  EXPECT_STREQ(error.message(), "ikinci");
  EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_FAILED));
}

TEST(GLibPtr, StringsAndKeyFilesGoWithTheirHandles) {
  GLib::Chars text(g_strdup_printf("%d-%s", 8090, "x"));
  EXPECT_STREQ(text.get(), "8090-x");
  GLib::KeyFile keys(g_key_file_new());
  g_key_file_set_string(keys.get(), "g", "k", "v");
  GLib::Chars value(g_key_file_get_string(keys.get(), "g", "k", nullptr));
  EXPECT_STREQ(value.get(), "v");
}
