// store/user_store.h — the web service's store (`user_store`): the one SQLite file holding
// accounts, sessions, jobs, usage, reports, settings, feedback and the error log. Every
// operation is a free function taking the database path first and opening its own connection.
#pragma once

#include "store/backup.h"
#include "store/beta_issues.h"
#include "store/beta_signups.h"
#include "store/dashboard.h"
#include "store/db.h"
#include "store/error_log.h"
#include "store/feedback.h"
#include "store/geocode_cache.h"
#include "store/json_columns.h"
#include "store/news.h"
#include "store/reports.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store/users.h"
