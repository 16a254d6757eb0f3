#pragma once
//------------------------------------------------------------------------------
// How the storage node reaches the key-value store: the contact details shared
// with every other user of the store.
//------------------------------------------------------------------------------
#include "namespace/ns_telddb/TdrContactDetails.hh"
