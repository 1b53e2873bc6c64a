/*
 * Copies an upload block by block from `read` to `write` through one reused buffer, reporting the
 * running byte count after each block and stopping on cancel, on a zero-byte read or on the first
 * error.
 */
#include "files/upload.hpp"

#include <vector>

namespace kd {

UploadCopyOutcome copy_upload(const std::function<Result<std::size_t>(char*, std::size_t)>& read,
                              const std::function<Result<void>(const char*, std::size_t)>& write,
                              const CancelFlag& cancel,
                              const std::function<void(std::uint64_t)>& progress) {
    UploadCopyOutcome out;
    std::vector<char> buffer(TRANSFER_BUFFER_BYTES);
    progress(0);
    for (;;) {
        if (cancel.cancelled()) break;
        auto n = read(buffer.data(), buffer.size());
        if (!n) {
            out.status = TransferStatus::Error;
            out.error = "Read error: " + n.error();
            return out;
        }
        // A zero-byte read ends the source, so an empty source leaves bytes_sent at 0.
        if (*n == 0) break;
        if (auto w = write(buffer.data(), *n); !w) {
            // A wait that the cancel ended is a cancel, not a failure of the server.
            if (cancel.cancelled()) break;
            out.status = TransferStatus::Error;
            out.error = "Write error: " + w.error();
            return out;
        }
        // Counted only after the write succeeds, so on an error bytes_sent holds what was fully
        // written before it.
        out.bytes_sent += *n;
        progress(out.bytes_sent);
    }
    if (cancel.cancelled()) {
        out.status = TransferStatus::Cancelled;
        out.error = kTransferCancelled;
    }
    return out;
}

}  // namespace kd
