// Loaded by WebKit into the page's process. It hands the page the window program's replies and
// events, a batch at a time as one JSON text, and a tab's terminal output, sent as raw bytes, as
// a Uint8Array, so the page neither parses a script nor decodes base64 for it. The page calls
// nothing here; it learns from `window.__keldarionBytes` that output can come this way and asks
// for it through its usual message handler.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "gobject_ptr.hpp"

// Exported by the engine for its own tests: a full collection, done before it returns.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

namespace {

using kd::GBytesPtr;
using kd::GObjectPtr;
using kd::GVariantPtr;

constexpr const char* kOutputMessage = "output";
constexpr const char* kMessagesMessage = "messages";
// Sent by the window program under remote control only (benchmarks read memory after it).
constexpr const char* kCollectMessage = "collect-garbage";
// The main frame's script context of a page, kept from its last window-object-cleared.
constexpr const char* kContextKey = "keldarion-context";

// A Uint8Array of `size` bytes to copy a message into: one the page reuses when it offers them
// (a fresh array costs its allocation and zeroing on the page's thread), else a new one; the
// engine keeps array memory in its own region, so the bytes are copied either way.
JSCValue* output_array(JSCContext* context, JSCValue* receiver, gsize size) {
    if (size > 0 && jsc_value_object_has_property(receiver, "outputBuffer")) {
        JSCValue* array = jsc_value_object_invoke_method(receiver, "outputBuffer", G_TYPE_UINT,
                                                         static_cast<guint>(size), G_TYPE_NONE);
        gsize room = 0;
        if (array && jsc_value_is_typed_array(array) &&
            jsc_value_typed_array_get_data(array, &room) && room == size)
            return array;
        if (array) g_object_unref(array);
        jsc_context_clear_exception(context);
    }
    return jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
}

// Calls `window.__keldarion.output(tab, bytes)`; a page without it drops them (a page that is
// loading has asked for none, and the old page's streams ended when it went).
void deliver(WebKitWebPage* page, const char* tab, GVariant* bytes) {
    auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
    if (!context) return;
    GObjectPtr<JSCValue> receiver(jsc_context_get_value(context, "__keldarion"));
    if (jsc_value_is_object(receiver.get()) &&
        jsc_value_object_has_property(receiver.get(), "output")) {
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(bytes, &size, 1);
        GObjectPtr<JSCValue> array(output_array(context, receiver.get(), size));
        gsize room = 0;
        void* into = jsc_value_typed_array_get_data(array.get(), &room);
        if (size > 0 && into && room == size) memcpy(into, data, size);
        GObjectPtr<JSCValue> result(
            jsc_value_object_invoke_method(receiver.get(), "output", G_TYPE_STRING, tab,
                                           JSC_TYPE_VALUE, array.get(), G_TYPE_NONE));
        jsc_context_clear_exception(context);
    }
}

// Output may come as bytes unless the window program refused it.
bool bytes_allowed = true;

// Calls `window.__keldarion.receiveAll(text)`; a page without it drops the batch, as a page that
// has not set up its receiver yet.
void deliver_messages(WebKitWebPage* page, GVariant* params) {
    auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
    if (!context || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return;
    GObjectPtr<JSCValue> receiver(jsc_context_get_value(context, "__keldarion"));
    if (!jsc_value_is_object(receiver.get()) ||
        !jsc_value_object_has_property(receiver.get(), "receiveAll"))
        return;
    GBytesPtr bytes(g_variant_get_data_as_bytes(params));
    GObjectPtr<JSCValue> text(jsc_value_new_string_from_bytes(context, bytes.get()));
    GObjectPtr<JSCValue> result(jsc_value_object_invoke_method(
        receiver.get(), "receiveAll", JSC_TYPE_VALUE, text.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), kMessagesMessage) == 0) {
        deliver_messages(page, webkit_user_message_get_parameters(message));
        // Always answered: the window program waits for it to go on with what queued behind.
        webkit_user_message_send_reply(message, webkit_user_message_new(kMessagesMessage, nullptr));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), kCollectMessage) == 0) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSGlobalContextRef context =
            webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (context) JSSynchronousGarbageCollectForDebugging(context);
        webkit_user_message_send_reply(message, webkit_user_message_new(kCollectMessage, nullptr));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), kOutputMessage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(say)"))) return TRUE;
    const char* tab = nullptr;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(&s@ay)", &tab, &bytes);
    GVariantPtr owned(bytes);
    deliver(page, tab, bytes);
    return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context(frame);
    if (bytes_allowed) {
        GObjectPtr<JSCValue> yes(jsc_value_new_boolean(context, TRUE));
        jsc_context_set_value(context, "__keldarionBytes", yes.get());
    }
    g_object_set_data_full(G_OBJECT(page), kContextKey, context, g_object_unref);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_BOOLEAN)) {
        bytes_allowed = g_variant_get_boolean(data);
    }
    g_signal_connect(extension, "page-created",
                     G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         g_signal_connect(page, "user-message-received", G_CALLBACK(on_message),
                                          nullptr);
                     }),
                     nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
