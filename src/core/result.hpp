#pragma once

#include <string>
#include <tl/expected.hpp>

namespace kd {

// Errors the user sees are plain texts; callers pass them on unchanged.
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> err(std::string text) { return tl::unexpected(std::move(text)); }

// Frees C handles through unique_ptr without hand-written cleanup.
template <auto F>
struct CDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) F(p);
    }
};

}  // namespace kd
