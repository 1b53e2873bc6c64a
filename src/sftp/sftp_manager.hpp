#pragma once

namespace kd {

class SftpManager {};

}  // namespace kd
