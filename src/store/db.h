// store/db.h — the store's names for the shared SQLite layer (sqlite/db.h). The store's functions
// take the database path first; each opens its own connection, writes under the file's write lock
// and reads without it.
#pragma once

#include "sqlite/db.h"

namespace user_store {

using sqlite::BUSY_TIMEOUT_MS;
using sqlite::Connection;
using sqlite::DbError;
using sqlite::quote_identifier;
using sqlite::read;
using sqlite::run_transaction;
using sqlite::Statement;
using sqlite::transaction;
using sqlite::write;
using sqlite::write_lock;
using sqlite::WriteLock;

}  // namespace user_store
