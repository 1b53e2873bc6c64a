#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "ssh/output_sink.hpp"

namespace kd {

class StoreHandle;
class SshManager;
class SftpManager;
class TransferRegistry;
class HostKeyState;
class AiManager;
class RemoteTempFiles;
class Dispatcher;

// The managed states, one of each for the process, created in this order at start-up.
struct AppState {
    // Set when `output` was made here; first, so it outlives the states that write to it.
    std::unique_ptr<OutputSink> own_output;
    Runtime& rt;
    EventSink& events;
    OutputSink& output;  // terminal output
    std::shared_ptr<StoreHandle> store;
    std::shared_ptr<SshManager> ssh;
    std::shared_ptr<SftpManager> sftp;
    std::shared_ptr<TransferRegistry> transfers;
    std::shared_ptr<HostKeyState> host_keys;
    std::shared_ptr<AiManager> ai;
    std::shared_ptr<RemoteTempFiles> remote_temp_files;
};

// Creates the states in start-up order. The data folder follows $HOME unless given.
std::unique_ptr<AppState> assemble_app(
    Runtime& rt, EventSink& events, OutputSink& output,
    std::optional<std::filesystem::path> data_dir = std::nullopt);
// The same with terminal output as events on `events`, for a front end without a byte stream.
std::unique_ptr<AppState> assemble_app(
    Runtime& rt, EventSink& events, std::optional<std::filesystem::path> data_dir = std::nullopt);

// Registers every command that is built into the dispatcher.
void register_commands(Dispatcher& d);

}  // namespace kd
