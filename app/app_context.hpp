#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shell_policy.hpp"

namespace kd {

struct WindowConfig {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    std::uint8_t background_rgba[4];
    bool resizable;
    bool decorations;
};

// Everything the shell needs before it can open anything; fixed for the life of the process.
struct AppContext {
    std::string_view name;
    std::string_view version;
    int version_major, version_minor, version_micro;
    std::string_view identifier;
    std::string_view package_name;
    WindowConfig window;
    std::string_view csp;
    std::span<const shell::EmbeddedAsset> assets;
    std::span<const unsigned char> icon_rgba;  // 32 x 32, RGBA
    int icon_size;
};

// Built once, on the context thread, from the table of embedded front-end files.
AppContext build_app_context(std::span<const shell::EmbeddedAsset> assets,
                             std::span<const unsigned char> icon_rgba);

// The embedding step's generated tables.
std::span<const shell::EmbeddedAsset> embedded_assets();
std::span<const unsigned char> embedded_icon();

}  // namespace kd
