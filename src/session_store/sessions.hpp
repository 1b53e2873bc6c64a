#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "crypto/crypto.hpp"
#include "session_store/records.hpp"

namespace kd {

class SessionStore;

inline constexpr std::string_view kStoreLockedText =
    "Store is locked. Enter master password first.";
// Credential name of an AI service key: this prefix, then the provider name as given.
inline constexpr std::string_view kAiKeyPrefix = "__ai_api_key__";

// Store operations; the caller holds the store lock. None runs the idle check or touches
// the idle clock: that is the caller's part.

// A copy of the first session with this id (byte for byte), whatever the vault state.
std::optional<Session> find_session(const SessionStore& s, std::string_view id);
// The stored password of a session: nullopt when none is stored (also while locked);
// "Store is locked. Enter master password first." when one is stored and the vault is
// locked; the decryption error's text when it does not decrypt.
Result<std::optional<SecretString>> get_password(const SessionStore& s,
                                                 std::string_view session_id);
// The same for the AI service key of `provider`.
Result<std::optional<SecretString>> get_ai_api_key(const SessionStore& s,
                                                   std::string_view provider);
// Encrypts `key` under the vault key into the AI service key entry of `provider` (replacing
// any earlier one), then saves. "Store is locked. Enter master password first." while
// locked; the encryption error's or the save's text otherwise (memory unchanged then).
Result<void> set_ai_api_key(SessionStore& s, std::string_view provider, std::string_view key);
// Stores the password (when given, the empty text included; needs the vault key) under the
// session's id, then replaces the first session with that id in place or appends it, all
// saved as one change. Without a password a stored one stays as it is.
Result<void> save_session(SessionStore& s, Session session,
                          const std::optional<std::string_view>& password);
// What save_session refuses before it changes anything ("Port must be an integer between 1
// and 65535.").
Result<void> check_session_for_save(const Session& session);
// Removes every session with this id, its stored password and the saved commands bound to
// it, as one change. Works while locked.
Result<void> delete_session(SessionStore& s, std::string_view id);

}  // namespace kd
