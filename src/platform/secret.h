#pragma once
// Credentials at rest. Protected values are "enc:v1:" + base64(nonce || secretbox) under a
// random 32-byte per-user key in $XDG_CONFIG_HOME/lumora/secret.key (mode 0600), made on
// first need. Values without the prefix are plain (older or hand-written files).
#include <QString>
#include <string>

namespace lumora::secret {

inline constexpr const char* kPrefix = "enc:v1:";

bool is_protected(const std::string& value);

// Encrypts `plain`. False (with *error) when no key can be read or created: callers must
// then refuse to store the secret rather than write it in clear.
bool protect(const std::string& plain, std::string* out, QString* error = nullptr);

// Decrypts a protected value; a plain value is returned as is. False when a protected
// value cannot be opened (missing or different key, damaged text).
bool unprotect(const std::string& stored, std::string* out, QString* error = nullptr);

// Path of the key file.
QString key_path();

}  // namespace lumora::secret
