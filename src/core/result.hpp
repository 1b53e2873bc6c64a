#pragma once

#include <string>
#include <tl/expected.hpp>

namespace kd {

// Errors the user sees are plain texts; callers pass them on unchanged.
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> err(std::string text) { return tl::unexpected(std::move(text)); }

}  // namespace kd
