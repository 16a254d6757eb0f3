/*
 * Lets transfer jobs open their credentials with a symmetric key store: one callback turns a
 * digest into key bytes, the other decrypts with them.
 */
#include "fst/txqueue/TransferCredential.hh"

namespace kiv::fst {

void UseNodeKeyStore(TransferSettings& settings,
                     const kiv::common::SymKeyStore& store)
{
  // The lookup callback keeps this pointer, so store must outlive settings.
  const kiv::common::SymKeyStore* ks = &store;
  settings.key_lookup = [ks](const std::string& digest)
                        -> std::optional<std::string> {
    const kiv::common::SymKey* key = ks->GetKey(digest);

    if (!key) {
      return std::nullopt;
    }

    return key->GetKey();
  };
  settings.decrypt = [](const std::string& key, const std::string& cipher,
  std::string& clear) {
    return kiv::common::SymKey::SymmetricStringDecrypt(cipher, clear, key);
  };
}

} // namespace kiv::fst
