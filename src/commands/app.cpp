/*
 * Builds the process's AppState. It opens the store, creates each manager, ties the SFTP manager
 * to the SSH manager's connections, and puts the remote temp-file record in the store's data
 * folder. The second overload makes an event-based output sink and gives it to the AppState to
 * own.
 */
#include "commands/app.hpp"

#include "ai/ai_manager.hpp"
#include "files/remote_temp_files.hpp"
#include "files/transfers.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp_manager.hpp"
#include "ssh/ssh_manager.hpp"

namespace kd {

std::unique_ptr<AppState> assemble_app(Runtime& rt, EventSink& events, OutputSink& output,
                                       std::optional<std::filesystem::path> data_dir) {
    auto store = open_store(std::move(data_dir));
    auto ssh = std::make_shared<SshManager>();
    auto sftp = std::make_shared<SftpManager>();
    follow_connections(*ssh, sftp);
    auto transfers = std::make_shared<TransferRegistry>();
    auto host_keys = std::make_shared<HostKeyState>();
    auto ai = std::make_shared<AiManager>();
    // The data folder is fixed once the store is open.
    auto temp_files =
        std::make_shared<RemoteTempFiles>(store->store.data_dir() / "remote-temp-files.json");
    // The leading nullptr is own_output: here the caller owns `output`.
    return std::unique_ptr<AppState>(new AppState{
        nullptr, rt, events, output, std::move(store), std::move(ssh), std::move(sftp),
        std::move(transfers), std::move(host_keys), std::move(ai), std::move(temp_files)});
}

std::unique_ptr<AppState> assemble_app(Runtime& rt, EventSink& events,
                                       std::optional<std::filesystem::path> data_dir) {
    auto output = std::make_unique<EventOutputSink>(events);
    // `output` is bound by reference before it is moved into the app; moving the unique_ptr keeps
    // the object's address, so that reference stays valid.
    auto app = assemble_app(rt, events, *output, std::move(data_dir));
    app->own_output = std::move(output);
    return app;
}

}  // namespace kd
