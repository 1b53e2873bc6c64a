#include "run.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app_context.hpp"
#include "commands/app.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "own_environment.hpp"
#include "shell.hpp"
#include "ssh/ssh_manager.hpp"
#include "startup_timing.hpp"

namespace kd {

namespace {

[[noreturn]] void die(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextSlot {
    std::optional<AppContext> context;
    bool failed = false;
};

void* context_thread_body(void* arg) {
    auto* slot = static_cast<ContextSlot*>(arg);
    pthread_setname_np(pthread_self(), "gen-app-context");
    try {
        slot->context = build_app_context(embedded_assets(), embedded_icon());
    } catch (...) {
        slot->failed = true;
    }
    return nullptr;
}

// On its own thread with an 8 MiB stack; the main thread waits for it.
AppContext build_context_on_thread() {
    static ContextSlot slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_body, &slot);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::fflush(stderr);
        std::_Exit(101);
    }
    if (pthread_join(thread, nullptr) != 0) die("threads should not terminate unexpectedly");
    if (slot.failed) die("the generated application context failed during its creation");
    if (!slot.context) die("threads should not terminate unexpectedly");
    return *slot.context;
}

bool has_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const gchar* name = g_dir_read_name(dir)) {
        if (g_str_has_prefix(name, "renderD")) found = true;
    }
    g_dir_close(dir);
    return found;
}

// No log sink: records of GLib, GTK and WebKit in this process go nowhere.
GLogWriterOutput discard_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void run(int argc, char** argv) {
    startup_mark("main");
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") automation = true;
    }
    if (!automation) {
        // Remote control of the web view exists only in automation mode.
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
        unsetenv("WEBKIT_INSPECTOR_PIPE");
    }
    if (!has_render_node()) {
        // Without a GPU render node the web view's DMA-BUF renderer paints nothing; its
        // shared-memory path works everywhere.
        set_own_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    }
    g_log_set_writer_func(discard_log, nullptr, nullptr);

    // The states live until the process ends inside the event loop; nothing is torn down.
    static Runtime rt;
    static Bridge bridge;
    // Events and terminal output both go through the bridge.
    auto app = assemble_app(rt, bridge, bridge);  // store, SSH, SFTP, host keys, AI: in that order
    static Dispatcher dispatcher(*app);
    register_commands(dispatcher);
    static AppContext context = build_context_on_thread();
    startup_mark("context built");
    ShellOptions options{automation, [ssh = app->ssh] {
                             for (const auto& tab : ssh->tab_ids()) {
                                 dispatcher.dispatch("disconnect_ssh", Json{{"tabId", tab}},
                                                     [](Result<std::string>) {});
                             }
                         }};
    run_shell(argc, argv, context, dispatcher, rt, bridge, std::move(options));
}

}  // namespace kd
