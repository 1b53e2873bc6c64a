// One reader of other programs' session files, chosen at build time (KD_READER, and
// KD_FORMAT for the same reader behind the preview's decoding): readers never fail, whatever
// the file holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/detect.hpp"
#include "import/import.hpp"
#include "import/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kd::KD_READER(text);
    // The file's bytes as the preview hands them on: decoded from their encoding first.
    (void)kd::read_sessions(kd::ImportFormat::KD_FORMAT, text);
    // What the preview runs before and beside the reader: detection and the key-path rules.
    (void)kd::detect_import_format("f", text);
    (void)kd::judge_key_path(text);
#ifdef KD_XML_ATTRIBUTE
    (void)kd::xml_name_attribute(text);
#endif
    return 0;
}
