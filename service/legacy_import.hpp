#pragma once
// Data directories of the older layout kept the catalogue in state.json
// (in the oldest one, the upload sessions too) and each session in
// sessions/<id>.json. Their content moves into a newly created store once;
// the files stay beside it as a backup (state.json.imported,
// sessions.imported).

#include "storage.hpp"
#include "store.hpp"

namespace svc {

/// Imports the older layout's files into `store` when the store has just
/// been created and they exist; true when something was imported.
bool import_legacy_state(Storage& storage, Store& store);

}  // namespace svc
