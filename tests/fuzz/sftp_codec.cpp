// The byte stream of an SFTP server: cut into packets in pieces of varying size, each packet
// decoded as a reply, as a version answer and as a limits reply.
#include "sftp/sftp_codec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t step = 1 + data[0] % 64;
    const char* stream = reinterpret_cast<const char*>(data) + 1;
    std::size_t n = size - 1;

    kd::SftpFramer framer(4096);
    for (std::size_t at = 0; at < n; at += step) {
        framer.feed(stream + at, std::min(step, n - at));
        for (;;) {
            auto packet = framer.next();
            if (!packet) return 0;
            if (!*packet) break;
            if (auto reply = kd::sftp_decode_reply(**packet);
                reply && reply->type == kd::SftpType::Status) {
                (void)kd::sftp_status_name(reply->status);
            }
            (void)kd::sftp_decode_version(**packet);
            (void)kd::sftp_reply_id(**packet);
            (void)kd::sftp_decode_limits(**packet);
        }
    }
    return 0;
}
