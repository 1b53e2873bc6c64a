// The export file reader: any text; a file read is written and reads back equal.
#include "session_store/native_export.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool same_file(const kd::NativeExportFile& a, const kd::NativeExportFile& b) {
    return a.salt == b.salt && a.version == b.version && a.sessions == b.sessions &&
           a.folders == b.folders && a.credentials == b.credentials &&
           a.saved_commands == b.saved_commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = kd::native_file_from_text({reinterpret_cast<const char*>(data), size});
    if (!file) return 0;
    auto again = kd::native_file_from_text(kd::native_file_to_text(*file));
    if (!again || !same_file(*again, *file)) std::abort();
    return 0;
}
