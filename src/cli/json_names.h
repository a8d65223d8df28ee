// Names in JSON documents. A volume's names are bytes, and not every name is
// UTF-8 (a file made on Linux in Latin-1, say). JSON text must be, so such a
// name goes in as text with each undecodable byte replaced by U+FFFD, and
// beside it, under the key with "Base64" added, its exact bytes in base64
// (RFC 4648, with padding): {"name": "caf\ufffd.txt", "nameBase64": "Y2Fm6S50eHQ="}.
// A name that is UTF-8 has no such field, so most documents are unchanged.
#ifndef QUORVEL_CLI_JSON_NAMES_H
#define QUORVEL_CLI_JSON_NAMES_H

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::cli {

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), as JSON needs it.
bool IsUtf8(std::string_view text);

std::string Base64(std::string_view bytes);

// Sets object[key] to name, and object[key + "Base64"] too when name is not
// UTF-8.
void PutName(nlohmann::json& object, const std::string& key, std::string_view name);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_JSON_NAMES_H
