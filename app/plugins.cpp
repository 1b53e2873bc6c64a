/*
 * Runs the page's plug-in commands by exact name from a fixed table, reading their arguments
 * through an ArgReader and answering each request id through the bridge. Dialogs answer from their
 * response callbacks, which own heap records and free them there. File reads and writes run on the
 * runtime and reply from there, while link opening answers at once. Paths the user picks in a file
 * dialog join the shell's scope, which the text-file commands check before any work.
 */
#include "plugins.hpp"

#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "bridge.hpp"
#include "core/args.hpp"
#include "core/private_files.hpp"
#include "core/runtime.hpp"
#include "own_environment.hpp"
#include "shell_state.hpp"

namespace kd {

namespace {

using Handler = void (*)(Shell&, const shell::IpcRequest&, const ArgReader&);

// Optional arguments the page may leave out or send as null.
const Json* optional_arg(const Json& args, const char* key) {
    // Missing, null or non-object arguments all come out as nullptr, so a sent null is treated
    // like an absent key.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

bool optional_flag(const shell::IpcRequest& req, const ArgReader& args, const char* key) {
    // The boolean is read only when the key is present and not null; otherwise the flag is false.
    return optional_arg(req.args, key) && args.boolean(key);
}

std::string optional_text(const ArgReader& args, const char* key) {
    // An absent text becomes empty, which callers then treat as not given.
    return args.opt_text(key).value_or("");
}

// ----- dialogs

struct FileDialog {
    Shell* shell;
    // The request id the answer goes to.
    Json id;
    // Whether the answer is an array of paths or a single path.
    bool multiple;
    // Keeps a reference to the dialog until the response handler frees this record.
    GObjectPtr<GtkFileChooserNative> native;
};

// Filters are a convenience of the dialog: entries that are not well formed are skipped.
void add_filters(GtkFileChooser* chooser, const Json& args) {
    const Json* filters = optional_arg(args, "filters");
    if (!filters || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        // A filter is added even when it has neither a name nor patterns.
        GtkFileFilter* filter = gtk_file_filter_new();
        auto name = f.find("name");
        if (name != f.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            gtk_file_filter_set_name(filter, name->get_ref<const std::string&>().c_str());
        auto exts = f.find("extensions");
        if (exts != f.end() && exts->is_array()) {
            for (const auto& e : *exts) {
                if (!e.is_string()) continue;
                const auto& ext = e.get_ref<const std::string&>();
                // Example: "txt" becomes "*.txt", while "*" alone stays "*".
                gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void on_file_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    // Takes back the record allocated in show_file_dialog; destroying it at return releases the
    // dialog's reference.
    std::unique_ptr<FileDialog> d(static_cast<FileDialog*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->native.get());
    Json value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        std::vector<std::string> paths;
        for (GSList* n = names; n; n = n->next) {
            paths.emplace_back(static_cast<char*>(n->data));
            // Every chosen path enters the scope, so later fs.readText or fs.writeText calls on it
            // are permitted.
            d->shell->scope.allow(paths.back());
        }
        g_slist_free_full(names, g_free);
        // Cancel answers null. Multiple always gives an array, possibly empty, and single gives
        // the first path, or null when none came back.
        if (d->multiple) {
            value = paths;
        } else if (!paths.empty()) {
            value = paths.front();
        }
    }
    d->shell->bridge->reply(d->id, to_compact(value));
}

void show_file_dialog(Shell& s, const shell::IpcRequest& req, const ArgReader& args, bool save) {
    // Save ignores directory and multiple.
    bool directory = !save && optional_flag(req, args, "directory");
    bool multiple = !save && optional_flag(req, args, "multiple");
    std::string title = optional_text(args, "title");
    std::string def = optional_text(args, "defaultPath");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    if (title.empty()) title = save ? "Save File" : directory ? "Select Folder" : "Open File";
    GObjectPtr<GtkFileChooserNative> owned(gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(s.window), action, save ? "_Save" : "_Open", "_Cancel"));
    GtkFileChooserNative* native = owned.get();
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, req.args);
    // Example: "/home/u/a.txt" sets the folder /home/u, then selects a.txt when opening or names
    // the file a.txt when saving. A bare name without a slash only names a saved file and is
    // ignored when opening.
    if (!def.empty()) {
        // An existing directory only sets the folder.
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, def.c_str());
        } else if (def.find('/') != std::string::npos) {
            GCharPtr dir(g_path_get_dirname(def.c_str()));
            GCharPtr base(g_path_get_basename(def.c_str()));
            gtk_file_chooser_set_current_folder(chooser, dir.get());
            if (save)
                gtk_file_chooser_set_current_name(chooser, base.get());
            else
                gtk_file_chooser_set_filename(chooser, def.c_str());
        } else if (save) {
            gtk_file_chooser_set_current_name(chooser, def.c_str());
        }
    }
    // The dialog lives until its answer, which frees it.
    auto* d = new FileDialog{&s, req.id, multiple, std::move(owned)};
    g_signal_connect(native, "response", G_CALLBACK(on_file_dialog_response), d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

struct MessageDialog {
    Shell* shell;
    Json id;
    bool confirm;
};

void show_message_dialog(Shell& s, const shell::IpcRequest& req, const ArgReader& args,
                         bool confirm) {
    std::string message = optional_text(args, "message");
    std::string title = optional_text(args, "title");
    std::string kind = optional_text(args, "kind");
    // warning and error win over the default; otherwise confirm asks a question and message
    // informs.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                          : confirm         ? GTK_MESSAGE_QUESTION
                                            : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(
        GTK_WINDOW(s.window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
    std::string app_name(s.ctx->name);
    // An empty title falls back to the application's name.
    gtk_window_set_title(GTK_WINDOW(dlg), title.empty() ? app_name.c_str() : title.c_str());
    auto* d = new MessageDialog{&s, req.id, confirm};
    g_signal_connect(
        dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            std::unique_ptr<MessageDialog> m(static_cast<MessageDialog*>(data));
            // Confirm answers true only for OK, so closing the dialog any other way gives false. A
            // plain message always answers null.
            Json value = m->confirm ? Json(response == GTK_RESPONSE_OK) : Json(nullptr);
            m->shell->bridge->reply(m->id, to_compact(value));
            // Destroyed after the reply; the record is freed when the lambda returns.
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        d);
    gtk_widget_show(dlg);
}

void dialog_open(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    show_file_dialog(s, req, args, false);
}
void dialog_save(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    show_file_dialog(s, req, args, true);
}
void dialog_message(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    show_message_dialog(s, req, args, false);
}
void dialog_confirm(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    show_message_dialog(s, req, args, true);
}

// ----- the window

void window_close_question(Shell& s, const shell::IpcRequest& req, const ArgReader&) {
    const Json* items = optional_arg(req.args, "items");
    // Missing or null items are passed as a null Json, leaving close_stakes_from to accept or
    // reject it.
    auto stakes = shell::close_stakes_from(items ? *items : Json());
    if (!stakes) {
        // On error the earlier close stakes stay as they were.
        s.bridge->reply(req.id, err(stakes.error()));
        return;
    }
    s.close_stakes = std::move(*stakes);
    s.bridge->reply(req.id, std::string("null"));
}

// ----- text files

void fs_read_text(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    std::string path = args.text("path");
    // The scope is checked on the main thread before any file work is queued.
    if (!s.scope.permits(path)) {
        s.bridge->reply(req.id, err("path not permitted"));
        return;
    }
    // The worker captures the bridge pointer, id and path by value, not the shell, and replies
    // with the text as a JSON string.
    s.rt->spawn([bridge = s.bridge, id = req.id, path = std::move(path)] {
        auto text = read_text_file(path);
        bridge->reply(id, text ? Result<std::string>(to_compact(Json(*text))) : err(text.error()));
    });
}

void fs_write_text(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    std::string path = args.text("path");
    std::string contents = args.text("contents");
    if (!s.scope.permits(path)) {
        s.bridge->reply(req.id, err("path not permitted"));
        return;
    }
    s.rt->spawn(
        [bridge = s.bridge, id = req.id, path = std::move(path), contents = std::move(contents)] {
            auto done = write_text_file(path, contents);
            bridge->reply(id, done ? Result<std::string>("null") : err(done.error()));
        });
}

// ----- links

void shell_open(Shell& s, const shell::IpcRequest& req, const ArgReader& args) {
    std::string url = args.text("url");
    // A refused scheme gets an error without reaching the desktop; opening runs on the main thread
    // and answers at once.
    if (!shell::is_external_link_allowed(url)) {
        s.bridge->reply(req.id, err("URL scheme not allowed"));
        return;
    }
    auto opened = open_external(url);
    s.bridge->reply(req.id, opened ? Result<std::string>("null") : err(opened.error()));
}

// ----- benchmarks

// A full collection of the page's script heap, done by the page extension, so a benchmark reads
// what the page still holds rather than garbage not collected yet. Only under remote control: a
// page never needs it.
void page_collect_garbage(Shell& s, const shell::IpcRequest& req, const ArgReader&) {
    if (!s.automation) {
        // Outside remote control it answers exactly as an unknown command does.
        s.bridge->reply(req.id, err("Command " + req.cmd + " not found"));
        return;
    }
    // Lives on the heap until the asynchronous answer; the callback takes ownership and frees it.
    struct Waiting {
        Bridge* bridge;
        Json id;
    };
    webkit_web_view_send_message_to_page(
        s.view, webkit_user_message_new("collect-garbage", nullptr), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
            GError* raw = nullptr;
            // The reply message carries nothing and is held only so it gets released.
            GObjectPtr<WebKitUserMessage> answer(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw));
            GErrorPtr e(raw);
            // Any send error becomes a failure reply with its message; otherwise the answer is
            // null.
            waiting->bridge->reply(waiting->id,
                                   e ? err(std::string("Collection failed: ") + e->message)
                                     : Result<std::string>("null"));
        },
        new Waiting{s.bridge, req.id});
}

struct Plugin {
    std::string_view name;
    Handler run;
};

// Looked up by exact name; each handler gets the shell, the request and an ArgReader on its
// arguments.
constexpr std::array kPlugins{
    Plugin{"plugin:dialog.open", dialog_open},
    Plugin{"plugin:dialog.save", dialog_save},
    Plugin{"plugin:dialog.message", dialog_message},
    Plugin{"plugin:dialog.confirm", dialog_confirm},
    Plugin{"plugin:window.closeQuestion", window_close_question},
    Plugin{"plugin:fs.readText", fs_read_text},
    Plugin{"plugin:fs.writeText", fs_write_text},
    Plugin{"plugin:shell.open", shell_open},
    Plugin{"plugin:page.collectGarbage", page_collect_garbage},
};

}  // namespace

void run_plugin(Shell& s, const shell::IpcRequest& req) {
    for (const auto& plugin : kPlugins) {
        // A linear search over the nine entries; the first match runs and the loop ends whatever
        // happens.
        if (plugin.name != req.cmd) continue;
        // Every argument is read before the plug-in acts, so a bad one changes nothing.
        try {
            ArgReader args(plugin.name, &req.args);
            plugin.run(s, req, args);
        } catch (const ArgError& e) {
            // The reply names the offending key, the command and the reader's cause.
            s.bridge->reply(req.id, err("invalid args `" + e.key + "` for command `" + req.cmd +
                                        "`: " + e.cause));
        }
        return;
    }
    s.bridge->reply(req.id, err("Command " + req.cmd + " not found"));
}

Result<void> open_external(const std::string& url) {
    GError* raw = nullptr;
    // The launched handler gets the user's starting environment, without the variables this
    // program set for its web view.
    auto context = launch_context_without_own_variables();
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context.get(), &raw);
    // Wrapped before the check, so the error is freed on both paths.
    GErrorPtr e(raw);
    if (launched) return {};
    // A failure without a GError still gives a reason.
    std::string why = e ? e->message : "unknown error";
    return err("Failed to open URL: " + why);
}

Result<std::string> read_text_file(const std::string& path) {
    auto text = read_file_text(path);
    if (!text) return err("Failed to read file: " + text.error());
    // Text that does not validate as UTF-8 is refused rather than passed on to the page.
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
        return err("File is not valid UTF-8");
    return text;
}

Result<void> write_text_file(const std::string& path, std::string_view contents) {
    // A failure keeps replace_user_file's reason behind a fixed prefix.
    auto written = replace_user_file(path, contents);
    if (!written) return err("Failed to write file: " + written.error());
    return {};
}

}  // namespace kd
