/*
 * Builds the process-wide AppContext from the embedded front-end table and the window icon,
 * checking the icon's size first. Every other field is a fixed constant. The two spans are stored
 * as given, so the tables behind them must outlive the context.
 */
#include "app_context.hpp"

#include <stdexcept>

namespace kd {

AppContext build_app_context(std::span<const shell::EmbeddedAsset> assets,
                             std::span<const unsigned char> icon_rgba) {
    constexpr int kIconSize = 32;
    // 32 * 32 * 4 = 4096 bytes, four per pixel. Any other length throws before a context is made.
    if (icon_rgba.size() != kIconSize * kIconSize * 4)
        throw std::logic_error("window icon is not 32x32 RGBA");
    return AppContext{
        .name = "Keldarion",
        .version = "0.1.0",
        .version_major = 0,
        .version_minor = 1,
        .version_micro = 0,
        .identifier = "com.keldarion.app",
        .package_name = "keldarion",
        .window =
            WindowConfig{
                .label = "main",
                .url = shell::kStartUrl,
                .title = "Keldarion",
                .width = 1200,
                .height = 800,
                .min_width = 900,
                .min_height = 600,
                .background_rgba = {11, 15, 22, 255},
                .resizable = true,
                .decorations = true,
            },
        .csp = shell::kContentSecurityPolicy,
        .assets = assets,
        .icon_rgba = icon_rgba,
        .icon_size = kIconSize,
    };
}

}  // namespace kd
