#pragma once

// The state of the one window, shared by the shell's parts on the GTK main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "gobject_ptr.hpp"
#include "shell_policy.hpp"

namespace kd {

class Bridge;
class Dispatcher;
class Runtime;

struct Shell {
    const AppContext* ctx = nullptr;
    Dispatcher* dispatcher = nullptr;
    Runtime* rt = nullptr;
    Bridge* bridge = nullptr;
    bool automation = false;
    std::function<void()> page_replaced;
    bool page_committed = false;  // a page has loaded before the one loading now
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    shell::PathScope scope;
    // Paths of the drag in progress, keyed by its drag context.
    GdkDragContext* drag_context = nullptr;
    std::vector<std::string> drag_paths;
    // The drag from outside whose arrival the page was told of, until it leaves.
    GdkDragContext* drag_over_context = nullptr;
    // What closing the window now would lose, as the page last said; the close asks first while
    // it is not empty. Kept here so the close never waits for the page.
    shell::CloseStakes close_stakes;
    GtkWidget* close_question = nullptr;  // shown, until answered
};

}  // namespace kd
