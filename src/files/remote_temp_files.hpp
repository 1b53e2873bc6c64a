#pragma once

// The names of the temporary files that saves make on servers, from the moment a save asks for
// one until it is renamed or removed. A lost connection, or a killed program, leaves the file
// on the server: a tab's next session on that server removes what the tab's earlier sessions
// left, and the first session on a server in a run removes what earlier runs left. The names
// are kept in a file of the data folder for that, each until its work is done. A temporary file
// that may be the only copy of its target (a save whose target was removed to make room for it)
// is kept with the target's name: the next session puts it in place when the target is
// missing, and removes it only when the target is there.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sftp/sftp_client.hpp"
#include "sftp/sftp_open.hpp"

namespace kd {

class RemoteTempFiles : public SftpSessionPrep {
  public:
    // `record`: the file that keeps the names across runs (read now); empty: memory only.
    explicit RemoteTempFiles(std::filesystem::path record);
    ~RemoteTempFiles() override;
    RemoteTempFiles(const RemoteTempFiles&) = delete;
    RemoteTempFiles& operator=(const RemoteTempFiles&) = delete;

    // Ties the client to the names of `tab_id` on `server`; returns the names to remove.
    SftpStaleFiles prepare(const std::shared_ptr<SftpClient>& client, const std::string& tab_id,
                           const std::string& server) override;
    void not_removed(const std::string& tab_id, const std::string& server,
                     const SftpStaleFiles& files) override;
    void dealt_with(const std::string& tab_id, const std::string& server,
                    const SftpStaleFiles& files) override;

  private:
    std::shared_ptr<class TempFileLedger> ledger_;
};

// A temporary file `c` is about to make, and one that is renamed or removed: kept with the
// names of the client's tab and server. Nothing for a client never prepared.
void note_temporary(SftpClient& c, const std::string& path);
void forget_temporary(SftpClient& c, const std::string& path);
// Before the target of temporary file `path` is removed: from then on it may be the only copy.
// note_temporary() turns it back into a plain temporary file.
void note_only_copy(SftpClient& c, const std::string& path, const std::string& target);

}  // namespace kd
