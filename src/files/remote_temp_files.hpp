#pragma once

// The names of the temporary files that saves make on servers, from the moment a save asks for
// one until it is renamed or removed. A lost connection, or a killed program, leaves the file
// on the server: a tab's next session on that server removes what the tab's earlier sessions
// left, and the first session on a server in a run removes what earlier runs left. The names
// are kept in a file of the data folder for that, each until its work is done. A temporary file
// that may be the only copy of its target (a save whose target was removed to make room for it)
// is kept with the target's name: the next session puts it in place when the target is
// missing, and leaves it beside a target that exists, saying where it is. A file written in
// place is on the record while its bytes go: the next session says that it may be partly
// written. The record is written whole, flushed and renamed, as the store's files are; one
// that cannot be parsed is moved aside and said, one that cannot be read is not overwritten.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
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

    // What the sessions of `tab_id` found and did that the user should hear of, once.
    std::vector<std::string> take_notices(const std::string& tab_id);

  private:
    std::shared_ptr<class TempFileLedger> ledger_;
};

// A temporary file `c` is about to make, and one that is renamed or removed: kept with the
// names of the client's tab and server. Nothing for a client never prepared.
void note_temporary(SftpClient& c, const std::string& path);
void forget_temporary(SftpClient& c, const std::string& path);
// Before the target of temporary file `path` is removed: from then on it may be the only copy.
// note_temporary() turns it back into a plain temporary file. The error says why it could not
// be put on record; the target must then stay.
Result<void> note_only_copy(SftpClient& c, const std::string& path, const std::string& target);
// Before the first byte written over `path` in place, and once that write has ended (its
// outcome told): a program that ends between the two leaves it to be told. The error says why
// it could not be put on record; the write must then not start.
Result<void> note_written_in_place(SftpClient& c, const std::string& path);
void forget_written_in_place(SftpClient& c, const std::string& path);

}  // namespace kd
