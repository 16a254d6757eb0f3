#include "tclient/AssistedThread.hh"
