#pragma once
//------------------------------------------------------------------------------
// User credentials of transfer jobs: the manager seals them under one of the
// node's symmetric keys and names the key by its digest; the node looks the
// key up in its key store and opens the sealed text.
//------------------------------------------------------------------------------
#include "fst/txqueue/TransferJob.hh"
#include "standin/libKivCommon/SymKey.hh"

namespace kiv::fst {

//! Point the key lookup and the credential decryption of settings at store
//! (the process's key store by default). A digest with no valid key gives
//! no key; a sealed text that does not open under the key is a failure.
void UseNodeKeyStore(TransferSettings& settings,
                     const kiv::common::SymKeyStore& store =
                       kiv::common::gSymKeyStore);

} // namespace kiv::fst
