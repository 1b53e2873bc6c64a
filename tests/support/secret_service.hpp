#pragma once

#include <filesystem>
#include <string>

namespace kdtest {

// A private D-Bus session bus with an unlocked gnome-keyring Secret Service on it, started on
// first use and stopped when the process exits. It sets DBUS_SESSION_BUS_ADDRESS for this
// process, so libsecret calls here and in spawned children (the driver) reach it. The keyring
// keeps its files in a fresh temporary folder.
class SecretService {
  public:
    // Starts the service once per process; null when it cannot (`unavailable_reason()` says why).
    static SecretService* shared();
    static std::string unavailable_reason();

    const std::string& bus_address() const { return bus_address_; }

    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;
    ~SecretService();

  private:
    SecretService() = default;
    void start();
    std::filesystem::path root_;
    std::string bus_address_;
    int bus_pid_ = -1;
};

}  // namespace kdtest
