#pragma once

namespace kd {

class SshManager {};
class HostKeyState {};

}  // namespace kd
