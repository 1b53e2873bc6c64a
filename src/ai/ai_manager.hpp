#pragma once

namespace kd {

// Per-tab conversations and the chat client; filled in with the assistant.
class AiManager {};

}  // namespace kd
