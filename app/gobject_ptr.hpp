#pragma once

// Owners of the GLib references the shell takes: each one is released on every path.

#include <glib-object.h>

#include <memory>
#include <string>

#include "core/c_deleter.hpp"

namespace kd {

template <class T>
using GObjectPtr = std::unique_ptr<T, CDeleter<&g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, CDeleter<&g_error_free>>;
using GCharPtr = std::unique_ptr<gchar, CDeleter<&g_free>>;
using GStrvPtr = std::unique_ptr<gchar*, CDeleter<&g_strfreev>>;
using GBytesPtr = std::unique_ptr<GBytes, CDeleter<&g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, CDeleter<&g_variant_unref>>;
// The list only, not its items.
using GListPtr = std::unique_ptr<GList, CDeleter<&g_list_free>>;

// Hands `text` to GLib without copying it.
inline GBytesPtr bytes_owning(std::string text) {
    auto* kept = new std::string(std::move(text));
    return GBytesPtr(g_bytes_new_with_free_func(
        kept->data(), kept->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, kept));
}

}  // namespace kd
