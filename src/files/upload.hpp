#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "files/transfer_progress.hpp"

namespace kd {

// The single copy buffer of an upload.
inline constexpr std::size_t TRANSFER_BUFFER_BYTES = 8'388'608;

struct UploadCopyOutcome {
    TransferStatus status = TransferStatus::Done;  // Done, Error or Cancelled
    std::string error;  // "Read error: {}", "Write error: {}" or "Transfer cancelled"
    std::uint64_t bytes_sent = 0;
};

// The copy loop of an upload: `progress` with 0, then for each block read (up to 8 MiB)
// all of it written and `progress` with the new count. The flag is read before every read
// and once after the loop, so a cancel that comes after the last block still cancels (the
// caller then discards what was written). Errors end the loop with their prefix.
UploadCopyOutcome copy_upload(const std::function<Result<std::size_t>(char*, std::size_t)>& read,
                              const std::function<Result<void>(const char*, std::size_t)>& write,
                              const CancelFlag& cancel,
                              const std::function<void(std::uint64_t)>& progress);

}  // namespace kd
