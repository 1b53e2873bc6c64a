#pragma once

// The readers of other programs' session files. Each takes the whole file and answers the
// sessions it could read and warnings, as many as `limits` lets it keep; none fails.

#include <cstddef>
#include <string>
#include <string_view>

#include "import/records.hpp"

namespace kd {

// A MobaXterm ".mxtsessions" file, given as raw bytes (it decodes them itself).
ReaderOutput parse_mobaxterm(std::string_view bytes, const ReaderLimits& limits = {});

inline constexpr std::size_t MAX_XML_DEPTH = 50;
inline constexpr std::size_t MAX_MOBAXTERM_FOLDER_DEPTH = 50;

// A SecureCRT XML export, given as UTF-8 text.
ReaderOutput parse_securecrt_xml(std::string_view text, const ReaderLimits& limits = {});
// The raw value (references not resolved) of the last attribute named exactly "name" in a
// start tag ("<key name=\"a\">" or its inside), or the empty text.
std::string xml_name_attribute(std::string_view start_tag);

// An OpenSSH client configuration, given as UTF-8 text.
ReaderOutput parse_ssh_config(std::string_view text, const ReaderLimits& limits = {});
// A comma-separated session list with a header line, given as UTF-8 text.
ReaderOutput parse_csv(std::string_view text, const ReaderLimits& limits = {});

}  // namespace kd
