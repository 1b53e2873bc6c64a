#include "run.hpp"

#include <glib.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app_context.hpp"
#include "commands/app.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "dispatch/dispatch.hpp"
#include "own_environment.hpp"
#include "session_store/session_store.hpp"
#include "shell.hpp"
#include "ssh/ssh_manager.hpp"
#include "startup_timing.hpp"

namespace kd {

namespace {

[[noreturn]] void die(const char* text) { refuse_to_start(text, 101); }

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
    if (rc != 0)
        refuse_to_start(
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), 101);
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

// The running window listens here; a connection asks it to come to the front.
std::string raise_socket_path(const std::filesystem::path& data_dir) {
    return (data_dir / "window.sock").string();
}

// A second start on a data folder the running window holds: bring that window forward, say why
// and leave without touching the folder. A lock that cannot be taken at all only says why.
[[noreturn]] void hand_over_to_running(const std::filesystem::path& data_dir,
                                       const std::string& why) {
    const std::string path = raise_socket_path(data_dir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (why == kAlreadyRunningText && path.size() < sizeof addr.sun_path) {
        path.copy(addr.sun_path, path.size());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd) (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    refuse_to_start(why, 1);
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
    // Before the data folder is taken (assemble_app): no signal may end the start holding it.
    end_on_signals();

    // The states live until the process ends inside the event loop; nothing is torn down.
    static Runtime rt;
    static Bridge bridge;
    // Events and terminal output both go through the bridge.
    auto app = assemble_app(rt, bridge, bridge);  // store, SSH, SFTP, host keys, AI: in that order
    if (app->store->lock_error)
        hand_over_to_running(app->store->store.data_dir(), *app->store->lock_error);
    static Dispatcher dispatcher(*app);
    register_commands(dispatcher);
    static AppContext context = build_context_on_thread();
    startup_mark("context built");
    ShellOptions options{
        automation,
        [ssh = app->ssh] {
            for (const auto& tab : ssh->tab_ids()) {
                dispatcher.dispatch("disconnect_ssh", Json{{"tabId", tab}},
                                    [](Result<std::string>) {});
            }
        },
        app->store->folder_lock ? raise_socket_path(app->store->store.data_dir()) : std::string()};
    run_shell(argc, argv, context, dispatcher, rt, bridge, std::move(options));
}

}  // namespace kd
