#pragma once

#include <libsecret/secret.h>

namespace keychain {

// The generic-password schema of the desktop's keyrings: items addressed by "service" and
// "account".
inline const SecretSchema* generic_password_schema() {
  static const SecretSchema generic = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &generic;
}

}  // namespace keychain
