#pragma once

// Owners of the GLib references the shell takes: each one is released on every path.

#include <glib-object.h>

#include <memory>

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

}  // namespace kd
