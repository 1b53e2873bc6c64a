#pragma once

namespace kd {

// Frees C handles through unique_ptr without hand-written cleanup.
template <auto F>
struct CDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) F(p);
    }
};

}  // namespace kd
