#pragma once

#include <string>

#include "updater_engine/file_digest.h"

namespace lumo::test {

// The upper-case MD5 text of `bytes`, as a manifest's "Hash" holds it.
inline std::string Md5Hex(const std::string& bytes) {
    updater::MD5_CTX context;
    context.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint8_t digest[16];
    context.Final(digest);
    return updater::DigestToHex(digest);
}

}  // namespace lumo::test
