#pragma once

namespace kd {

// What the first bytes a server sent on a connection say about it.
enum class Greeting {
    Unknown,  // nothing yet, or already taken by the SSH library before they could be seen
    Ssh,      // they begin as an SSH version line does
    NotSsh,   // they do not: another kind of server answers on the port
};

// Looks at the first bytes received on the TCP socket `fd` without taking them.
Greeting peek_greeting(int fd);

}  // namespace kd
